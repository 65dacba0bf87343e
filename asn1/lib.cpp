// Identifier and length octets, the end-of-contents marker (type 0), memory
// coding, the banner, and the library's error messages.
#include "codec.h"

#include <algorithm>
#include <iterator>
#include <array>

namespace {

const char kModule[] = "KESTA_ASN1_Lib";

// ---------------------------------------------------------------------------
// Error messages: every code of the library with its text, in code order.
// ---------------------------------------------------------------------------

struct Message {
    int32_t code;
    const char *text;
};

constexpr Message kMessages[] = {
    {0x10200, "Invalid tagclass"},
    {0x10201, "Bad tagnumber"},
    {0x10202, "tagnumber too large,unsupport"},
    {0x10203, "Bad length"},
    {0x10204, "length too large,unsupport"},
    {0x10205, "decode end of contents fail"},
    {0x10206, "length encode must be definite form"},
    {0x10207, "bad unused bits in bitstring"},
    {0x10208, "bad time type"},
    {0x10209, "eoc is bad encode"},
    {0x1020A, "incorrect item"},
    {0x1020B, "incorrect length"},
    {0x1020C, "incorrect size or size of"},
    {0x1020D, "encode boolean fail"},
    {0x1020E, "decode boolean fail"},
    {0x1020F, "encode integer or enum fail"},
    {0x10210, "decode integer or enum fail"},
    {0x10211, "encode enum fail"},
    {0x10212, "decode enum fail"},
    {0x10213, "encode bitstring fail"},
    {0x10214, "decode bitstring fail"},
    {0x10216, "encode string fail"},
    {0x10217, "decode string fail"},
    {0x10218, "encode octetstring fail"},
    {0x10219, "decode octetstring fail"},
    {0x1021B, "encode utf8string fail"},
    {0x1021C, "decode utf8string fail"},
    {0x1021D, "encode numericstring fail"},
    {0x1021E, "decode numericstring fail"},
    {0x1021F, "encode printablestring fail"},
    {0x10220, "decode printablestring fail"},
    {0x10221, "encode teletexstring fail"},
    {0x10222, "decode teletexstring fail"},
    {0x10223, "encode videotexstring fail"},
    {0x10224, "decode videotexstring fail"},
    {0x10225, "encode ia5string fail"},
    {0x10226, "decode ia5string fail"},
    {0x10227, "encode graphicstring fail"},
    {0x10228, "decode graphicstring fail"},
    {0x10229, "encode visiblestring fail"},
    {0x1022A, "decode visiblestring fail"},
    {0x1022B, "encode generalstring fail"},
    {0x1022C, "decode generalstring fail"},
    {0x1022D, "encode universalstring fail"},
    {0x1022E, "decode universalstring fail"},
    {0x1022F, "encode bmpstring fail"},
    {0x10230, "decode bmpstring fail"},
    {0x10231, "encode null fail"},
    {0x10232, "decode null fail"},
    {0x10233, "encode oid fail"},
    {0x10234, "decode oid fail"},
    {0x10235, "encode any fail"},
    {0x10236, "decode any fail"},
    {0x10238, "encode time fail"},
    {0x10239, "decode time fail"},
    {0x1023A, "encode utctime fail"},
    {0x1023B, "decode utctime fail"},
    {0x1023C, "encode gentime fail"},
    {0x1023D, "decode gentime fail"},
    {0x1023E, "encode x500 context fail"},
    {0x1023F, "decode x500 context fail"},
    {0x10240, "encode x500 context list fail"},
    {0x10241, "decode x500 context list fail"},
    {0x10242, "encode x500 dn's valueswithcontextitem fail"},
    {0x10243, "decode x500 dn's valueswithcontextitem fail"},
    {0x10244, "encode x500 dn's valueswithcontext fail"},
    {0x10245, "decode x500 dn's valueswithcontext fail"},
    {0x10246, "encode x500 attribute type and distinguished value fail"},
    {0x10247, "decode x500 attribute type and distinguished value fail"},
    {0x10248, "encode x500 rdn fail"},
    {0x10249, "decode x500 rdn fail"},
    {0x1024A, "encode x500 name fail"},
    {0x1024B, "decode x500 name fail"},
    {0x1024C, "encode x509 algorithmIdentifier fail"},
    {0x1024D, "decode x509 algorithmIdentifier fail"},
    {0x1024E, "encode x509 validity fail"},
    {0x1024F, "decode x509 validity fail"},
    {0x10250, "encode x509 subject public key info fail"},
    {0x10251, "decode x509 subject public key info fail"},
    {0x10252, "encode x509 extension fail"},
    {0x10253, "decode x509 extension fail"},
    {0x10254, "encode x509 extensions fail"},
    {0x10255, "decode x509 extensions fail"},
    {0x10256, "encode x509 tbscertificate fail"},
    {0x10257, "decode x509 tbscertificate fail"},
    {0x10258, "encode x509 certificate fail"},
    {0x10259, "decode x509 certificate fail"},
    {0x1025A, "encode x509 crl revoked cert info fail"},
    {0x1025B, "decode x509 crl revoked cert info fail"},
    {0x1025C, "encode x509 crl revoked cert list fail"},
    {0x1025D, "decode x509 crl revoked cert list fail"},
    {0x1025E, "encode x509 tbscrl fail"},
    {0x1025F, "decode x509 tbscrl fail"},
    {0x10260, "encode x509 crl fail"},
    {0x10261, "decode x509 crl fail"},
    {0x10262, "encode pkcs10 attribute fail"},
    {0x10263, "decode pkcs10 attribute fail"},
    {0x10264, "encode pkcs10 attributes fail"},
    {0x10265, "decode pkcs10 attributes fail"},
    {0x10266, "encode pkcs10 tbscertreq fail"},
    {0x10267, "decode pkcs10 tbscertreq fail"},
    {0x10268, "encode pkcs10 certreq fail"},
    {0x10269, "decode pkcs10 certreq fail"},
    {0x1026A, "p/c bit error"},
    {0x1026B, "unsupport type"},
    {0x1026C, "unsupport encode"},
    {0x1026D, "unsupport decode"},
    {0x1026E, "nesting too deep"},
    {0x10270, "encode sequence of any fail"},
    {0x10271, "decode sequence of any fail"},
    {0x10272, "encode set of any fail"},
    {0x10273, "decode set of any fail"},
    {0x10274, "not pkix AttributeTypeAndValue"},
    {0x10275, "encode pkix AttributeTypeAndValue fail"},
    {0x10276, "decode pkix AttributeTypeAndValue fail"},
    {0x10277, "encode x500 attribute's valueswithcontextitem fail"},
    {0x10278, "decode x500 attribute's valueswithcontextitem fail"},
    {0x10279, "encode x500 attribute's valueswithcontext fail"},
    {0x1027A, "decode x500 attribute's valueswithcontext fail"},
    {0x1027B, "encode x500 attribute fail"},
    {0x1027C, "decode x500 attribute fail"},
    {0x1027D, "not pkcs10 attribute"},
    {0x1027F, "there is some bytes not decode"},
    {0x10280, "encode cms originator identifier or key fail"},
    {0x10281, "decode cms originator identifier or key fail"},
    {0x10284, "encode x500 directory string fail"},
    {0x10285, "decode x500 directory string fail"},
    {0x10286, "encode x500 uuidpair fail"},
    {0x10287, "decode x500 uuidpair fail"},
    {0x10288, "encode x500 postaladdress fail"},
    {0x10289, "decode x500 postaladdress fail"},
    {0x1028A, "encode x500 telexnumber fail"},
    {0x1028B, "decode x500 telexnumber fail"},
    {0x1028C, "encode x500 NameAndOptionalUID fail"},
    {0x1028D, "decode x500 NameAndOptionalUID fail"},
    {0x1028E, "encode x500 pkcs9string fail"},
    {0x1028F, "decode x500 pkcs9string fail"},
    {0x10290, "encode x500 SMIMECapability fail"},
    {0x10291, "decode x500 SMIMECapability fail"},
    {0x10292, "encode x500 SMIMECapabilities fail"},
    {0x10293, "decode x500 SMIMECapabilities fail"},
    {0x10294, "encode x509 CertificatePair fail"},
    {0x10295, "decode x509 CertificatePair fail"},
    {0x10296, "encode pkcs digestinfo fail"},
    {0x10297, "decode pkcs digestinfo fail"},
    {0x10298, "encode dss-sig-value fail"},
    {0x10299, "decode dss-sig-value fail"},
    {0x1029A, "encode ecdsa-sig-value fail"},
    {0x1029B, "decode ecdsa-sig-value fail"},
    {0x1029C, "encode dss-parms fail"},
    {0x1029D, "decode dss-parms fail"},
    {0x1029E, "encode instanceof type identifier fail"},
    {0x1029F, "decode instanceof type identifier fail"},
    {0x102A0, "encode ediparty name fail"},
    {0x102A1, "decode ediparty name fail"},
    {0x102A2, "encode GeneralName fail"},
    {0x102A3, "decode GeneralName fail"},
    {0x102A4, "encode GeneralNames fail"},
    {0x102A5, "decode GeneralNames fail"},
    {0x102A6, "encode AuthorityKeyIdentifier fail"},
    {0x102A7, "decode AuthorityKeyIdentifier fail"},
    {0x102A8, "encode extKeyUsage fail"},
    {0x102A9, "decode extKeyUsage fail"},
    {0x102AA, "encode privateKeyUsagePeriod fail"},
    {0x102AB, "decode privateKeyUsagePeriod fail"},
    {0x102AC, "encode PolicyQualifierInfo fail"},
    {0x102AD, "decode PolicyQualifierInfo fail"},
    {0x102AE, "encode PolicyQualifierInfos fail"},
    {0x102AF, "decode PolicyQualifierInfos fail"},
    {0x102B0, "encode PolicyInformation fail"},
    {0x102B1, "decode PolicyInformation fail"},
    {0x102B2, "encode SEQUENCE OF PolicyInformation fail"},
    {0x102B3, "decode SEQUENCE OF PolicyInformation fail"},
    {0x102B4, "encode DisplayText fail"},
    {0x102B5, "decode DisplayText fail"},
    {0x102B6, "encode pkix noticeNumbers fail"},
    {0x102B7, "decode pkix noticeNumbers fail"},
    {0x102B8, "encode pkix NoticeReference fail"},
    {0x102B9, "decode pkix NoticeReference fail"},
    {0x102BA, "encode pkix UserNotice fail"},
    {0x102BB, "decode pkix UserNotice fail"},
    {0x102BC, "encode x509 PolicyMapping fail"},
    {0x102BD, "decode x509 PolicyMapping fail"},
    {0x102BE, "encode x509 PolicyMappings fail"},
    {0x102BF, "decode x509 PolicyMappings fail"},
    {0x102C0, "encode x509 SubjectDirectoryAttributes fail"},
    {0x102C1, "decode x509 SubjectDirectoryAttributes fail"},
    {0x102C2, "encode x509 BasicConstraints fail"},
    {0x102C3, "decode x509 BasicConstraints fail"},
    {0x102C4, "encode x509 GeneralSubtree fail"},
    {0x102C5, "decode x509 GeneralSubtree fail"},
    {0x102C6, "encode x509 GeneralSubtrees fail"},
    {0x102C7, "decode x509 GeneralSubtrees fail"},
    {0x102C8, "encode x509 NameForms fail"},
    {0x102C9, "decode x509 NameForms fail"},
    {0x102CA, "encode x509 NameConstraints fail"},
    {0x102CB, "decode x509 NameConstraints fail"},
    {0x102CC, "encode pkix NameConstraints fail"},
    {0x102CD, "decode pkix NameConstraints fail"},
    {0x102CE, "not pkix NameConstraints"},
    {0x102CF, "encode x509 PolicyConstraints fail"},
    {0x102D0, "decode x509 PolicyConstraints fail"},
    {0x102D1, "encode x509 DistributionPointName fail"},
    {0x102D2, "decode x509 DistributionPointName fail"},
    {0x102D3, "encode x509 DistributionPoint fail"},
    {0x102D4, "decode x509 DistributionPoint fail"},
    {0x102D5, "encode x509 cRLDistributionPoints fail"},
    {0x102D6, "decode x509 cRLDistributionPoints fail"},
    {0x102D7, "encode pkcs1 RSAPublicKey fail"},
    {0x102D8, "decode pkcs1 RSAPublicKey fail"},
    {0x102D9, "encode pkix AccessDescription fail"},
    {0x102DA, "decode pkix AccessDescription fail"},
    {0x102DB, "encode pkix AuthorityInfoAccess fail"},
    {0x102DC, "decode pkix AuthorityInfoAccess fail"},
    {0x102DF, "encode pkix IssuingDistributionPoint fail"},
    {0x102E0, "decode pkix IssuingDistributionPoint fail"},
    {0x102E1, "encode x509 AAissuingDistributionPoint fail"},
    {0x102E2, "decode x509 AAissuingDistributionPoint fail"},
    {0x102E3, "bad integer/enum encode value"},
    {0x102E4, "encode identifier octet fail"},
    {0x102E5, "decode identifier octet fail"},
    {0x102E6, "encode length octet fail"},
    {0x102E7, "decode length octet fail"},
    {0x102E8, "encode end of content octet fail"},
    {0x102E9, "decode end of content octet fail"},
    {0x102EA, "cal length fail"},
    {0x102EB, "oid format error"},
    {0x102EC, "utctime format error"},
    {0x102ED, "gentime format error"},
    {0x102EE, "encode other name forms fail"},
    {0x102EF, "decode other name forms fail"},
    {0x102F0, "encode relative oid fail"},
    {0x102F1, "decode relative oid fail"},
    {0x102F2, "eoc not a valid object"},
    {0x102F3, "encode kesta old cert thumbprints fail"},
    {0x102F4, "decode kesta old cert thumbprints fail"},
    {0x102F5, "encode kesta certstore privkey attribute fail"},
    {0x102F6, "decode kesta certstore privkey attribute fail"},
    {0x102F7, "encode kesta certstore attribute fail"},
    {0x102F8, "decode kesta certstore attribute fail"},
    {0x102F9, "encode kesta certstore attribute list fail"},
    {0x102FA, "decode kesta certstore attribute list fail"},
    {0x102FB, "encode kesta certstore cert with attribute list fail"},
    {0x102FC, "decode kesta certstore cert with attribute list fail"},
    {0x102FD, "encode kesta certstore fail"},
    {0x102FE, "decode kesta certstore fail"},
    {0x102FF, "encode kesta certstore privkey attribute's keyid fail"},
    {0x10300, "decode kesta certstore privkey attribute's keyid fail"},
    {0x10301, "encode pkcs1 otherprimeinfo fail"},
    {0x10302, "decode pkcs1 otherprimeinfo fail"},
    {0x10303, "encode pkcs1 otherprimeinfos fail"},
    {0x10304, "decode pkcs1 otherprimeinfos fail"},
    {0x10305, "bad pkcs1 rsa privatekey version"},
    {0x10306, "encode pkcs1 rsa privatekey fail"},
    {0x10307, "decode pkcs1 rsa privatekey fail"},
    {0x10308, "encode pkcs1 rsaes oaep params fail"},
    {0x10309, "decode pkcs1 rsaes oaep params fail"},
    {0x1030A, "encode pkcs1 rsassa pss params fail"},
    {0x1030B, "decode pkcs1 rsassa pss params fail"},
    {0x1030C, "encode pkcs3 dh parameter fail"},
    {0x1030D, "decode pkcs3 dh parameter fail"},
    {0x1030E, "encode pkcs8 private key info fail"},
    {0x1030F, "decode pkcs8 private key info fail"},
    {0x10310, "encode pkcs8 encrypted private key info fail"},
    {0x10311, "decode pkcs8 encrypted private key info fail"},
    {0x10312, "encode pkcs5 pbkdf2 params salt fail"},
    {0x10313, "decode pkcs5 pbkdf2 params salt fail"},
    {0x10314, "encode pkcs5 pbkdf2 params fail"},
    {0x10315, "decode pkcs5 pbkdf2 params fail"},
    {0x10316, "the length of  pkcs5 pbe param salt is not 8"},
    {0x10317, "encode pkcs5 pbe param fail"},
    {0x10318, "decode pkcs5 pbe param fail"},
    {0x10319, "encode pkcs5 pbes2 params fail"},
    {0x1031A, "decode pkcs5 pbes2 params fail"},
    {0x1031B, "encode pkcs5 pbmac1 params fail"},
    {0x1031C, "decode pkcs5 pbmac1 params fail"},
    {0x1031D, "encode rc2 cbc param fail"},
    {0x1031E, "decode rc2 cbc param fail"},
    {0x1031F, "encode rc5 cbc param fail"},
    {0x10320, "decode rc5 cbc param fail"},
    {0x10321, "encode pkcs7 content info fail"},
    {0x10322, "decode pkcs7 content info fail"},
    {0x10323, "encode pkcs12 macdata fail"},
    {0x10324, "decode pkcs12 macdata fail"},
    {0x10325, "encode pkcs12 pfx fail"},
    {0x10326, "decode pkcs12 pfx fail"},
    {0x10327, "encode pkcs12 safebag fail"},
    {0x10328, "decode pkcs12 safebag fail"},
    {0x10329, "encode pkcs12 safebags fail"},
    {0x1032A, "decode pkcs12 safebags fail"},
    {0x1032B, "encode pkcs12 certbag fail"},
    {0x1032C, "decode pkcs12 certbag fail"},
    {0x1032D, "encode pkcs12 crlbag fail"},
    {0x1032E, "decode pkcs12 crlbag fail"},
    {0x1032F, "encode pkcs12 secretbag fail"},
    {0x10330, "decode pkcs12 secretbag fail"},
    {0x10331, "encode pkcs12 pbe params fail"},
    {0x10332, "decode pkcs12 pbe params fail"},
    {0x10333, "encode pkcs7 digesteddata fail"},
    {0x10334, "decode pkcs7 digesteddata fail"},
    {0x10335, "encode pkcs7 issuer and sn fail"},
    {0x10336, "decode pkcs7 issuer and sn fail"},
    {0x10337, "encode cms signerid fail"},
    {0x10338, "decode cms signerid fail"},
    {0x10339, "encode cms signerinfo fail"},
    {0x1033A, "decode cms signerinfo fail"},
    {0x1033B, "encode cms signerinfos fail"},
    {0x1033C, "decode cms signerinfos fail"},
    {0x1033D, "encode cms algorithm identifier fail"},
    {0x1033E, "decode cms algorithm identifier fail"},
    {0x1033F, "encode cms OtherCertificateFormat fail"},
    {0x10340, "decode cms OtherCertificateFormat fail"},
    {0x10341, "encode cms OtherRevocationInfoFormat fail"},
    {0x10342, "decode cms OtherRevocationInfoFormat fail"},
    {0x10343, "encode pkcs6 cert fail"},
    {0x10344, "decode pkcs6 cert fail"},
    {0x10345, "encode x509 v1 attribute cert fail"},
    {0x10346, "decode x509 v1 attribute cert fail"},
    {0x10347, "encode x509 v2 attribute cert fail"},
    {0x10348, "decode x509 v2 attribute cert fail"},
    {0x10349, "encode cms certchoices fail"},
    {0x1034A, "decode cms certchoices fail"},
    {0x1034B, "encode cms revinfochoice fail"},
    {0x1034C, "decode cms revinfochoice fail"},
    {0x1034D, "encode cms certset fail"},
    {0x1034E, "decode cms certset fail"},
    {0x1034F, "encode cms revinfos fail"},
    {0x10350, "decode cms revinfos fail"},
    {0x10351, "encode pkcs7 signeddata fail"},
    {0x10352, "decode pkcs7 signeddata fail"},
    {0x10353, "encode cms signeddata fail"},
    {0x10354, "decode cms signeddata fail"},
    {0x10355, "not cms signeddata"},
    {0x10356, "encode cms encapsulated content info fail"},
    {0x10357, "decode cms encapsulated content info fail"},
    {0x10358, "encode cms encrypted content info fail"},
    {0x10359, "decode cms encrypted content info fail"},
    {0x1035A, "encode cms encrypted data info fail"},
    {0x1035B, "decode cms encrypted data info fail"},
    {0x1035C, "encode cms originatorinfo info fail"},
    {0x1035D, "decode cms originatorinfo info fail"},
    {0x1035E, "encode cms recipientidentifier  fail"},
    {0x1035F, "decode cms recipientidentifier fail"},
    {0x10360, "encode cms keytrans recipient info fail"},
    {0x10361, "decode cms keytrans recipient info fail"},
    {0x10362, "decode cms originator identifier or key fail"},
    {0x10363, "encode cms other key attribute fail"},
    {0x10364, "decode cms other key attribute fail"},
    {0x10365, "encode cms recipient key identifier fail"},
    {0x10366, "decode cms recipient key identifier fail"},
    {0x10367, "encode cms keyagreement recipient identifier fail"},
    {0x10368, "decode cms keyagreement recipient identifier fail"},
    {0x10369, "encode cms recipient encryptedkey fail"},
    {0x1036A, "decode cms recipient encryptedkey fail"},
    {0x1036B, "encode cms recipient encryptedkeys fail"},
    {0x1036C, "decode cms recipient encryptedkeys fail"},
    {0x1036D, "encode cms keyagreement recipient info fail"},
    {0x1036E, "decode cms keyagreement recipient info fail"},
    {0x1036F, "encode cms kek identifier fail"},
    {0x10370, "decode cms kek identifier fail"},
    {0x10371, "encode cms kek recipient info fail"},
    {0x10372, "decode cms kek recipient info fail"},
    {0x10373, "encode cms password recipient info fail"},
    {0x10374, "decode cms password recipient info fail"},
    {0x10375, "encode cms other recipient info fail"},
    {0x10376, "decode cms other recipient info fail"},
    {0x10377, "encode cms recipient info fail"},
    {0x10378, "decode cms recipient info fail"},
    {0x10379, "encode cms recipient infos fail"},
    {0x1037A, "decode cms recipient infos fail"},
    {0x1037B, "encode cms envelopeddata fail"},
    {0x1037C, "decode cms envelopeddata fail"},
    {0x1037D, "encode cms authenticated data fail"},
    {0x1037E, "decode cms authenticated data fail"},
    {0x1037F, "encode Diffie-Hellman key specific info fail"},
    {0x10380, "decode Diffie-Hellman key specific info fail"},
    {0x10381, "encode Diffie-Hellman otherinfo fail"},
    {0x10382, "decode Diffie-Hellman otherinfo fail"},
    {0x10383, "encode OCSP CertID fail"},
    {0x10384, "decode OCSP CertID fail"},
    {0x10385, "encode OCSP Request fail"},
    {0x10386, "decode OCSP Request fail"},
    {0x10387, "encode OCSP RequestList fail"},
    {0x10388, "decode OCSP RequestList fail"},
    {0x10389, "encode OCSP TBSRequest fail"},
    {0x1038A, "decode OCSP TBSRequest fail"},
    {0x1038B, "encode OCSP Signature Certs fail"},
    {0x1038C, "decode OCSP Signature Certs fail"},
    {0x1038D, "encode OCSP Signature fail"},
    {0x1038E, "decode OCSP Signature fail"},
    {0x1038F, "encode OCSP OCSPRequest fail"},
    {0x10390, "decode OCSP OCSPRequest fail"},
    {0x10391, "encode OCSP ResponseBytes fail"},
    {0x10392, "decode OCSP ResponseBytes fail"},
    {0x10393, "encode OCSP OCSPResponse fail"},
    {0x10394, "decode OCSP OCSPResponse fail"},
    {0x10395, "encode OCSP ResponderID fail"},
    {0x10396, "decode OCSP ResponderID fail"},
    {0x10397, "encode OCSP RevokedInfo fail"},
    {0x10398, "decode OCSP RevokedInfo fail"},
    {0x10399, "encode OCSP CertStatus fail"},
    {0x1039A, "decode OCSP CertStatus fail"},
    {0x1039B, "encode OCSP SingleResponse fail"},
    {0x1039C, "decode OCSP SingleResponse fail"},
    {0x1039D, "encode OCSP Responses fail"},
    {0x1039E, "decode OCSP Responses fail"},
    {0x1039F, "encode OCSP ResponseData fail"},
    {0x103A0, "decode OCSP ResponseData fail"},
    {0x103A1, "encode OCSP BasicOCSPResponse fail"},
    {0x103A2, "decode OCSP BasicOCSPResponse fail"},
    {0x103A3, "encode OCSP CrlID fail"},
    {0x103A4, "decode OCSP CrlID fail"},
    {0x103A5, "encode OCSP ServiceLocator fail"},
    {0x103A6, "decode OCSP ServiceLocator fail"},
    {0x103A7, "encode OCSP PreferredSignatureAlgorithms fail"},
    {0x103A8, "decode OCSP PreferredSignatureAlgorithms fail"},
    {0x103A9, "encode TSP MessageImprint fail"},
    {0x103AA, "decode TSP MessageImprint fail"},
    {0x103AB, "encode TSP TimeStampReq fail"},
    {0x103AC, "decode TSP TimeStampReq fail"},
    {0x103AD, "encode PKIFreeText fail"},
    {0x103AE, "decode PKIFreeText fail"},
    {0x103AF, "encode TSP PKIStatusInfo fail"},
    {0x103B0, "decode TSP PKIStatusInfo fail"},
    {0x103B1, "encode TSP TimeStampResp fail"},
    {0x103B2, "decode TSP TimeStampResp fail"},
    {0x103B3, "encode TSP Accuracy fail"},
    {0x103B4, "decode TSP Accuracy fail"},
    {0x103B5, "encode TSP TSTInfo fail"},
    {0x103B6, "decode TSP TSTInfo fail"},
    {0x103B7, "encode ESS IssuerSerial fail"},
    {0x103B8, "decode ESS IssuerSerial fail"},
    {0x103B9, "encode ESSCertID fail"},
    {0x103BA, "decode ESSCertID fail"},
    {0x103BB, "encode ESSCertIDV2 fail"},
    {0x103BC, "decode ESSCertIDV2 fail"},
    {0x103BD, "encode ESSCertIDs fail"},
    {0x103BE, "decode ESSCertIDs fail"},
    {0x103BF, "encode ESSCertIDV2s fail"},
    {0x103C0, "decode ESSCertIDV2s fail"},
    {0x103C1, "encode SEQUENCE OF PolicyInformation fail"},
    {0x103C2, "decode SEQUENCE OF PolicyInformation fail"},
    {0x103C3, "encode ESSSigningCertificate fail"},
    {0x103C4, "decode ESSSigningCertificate fail"},
    {0x103C5, "encode ESSSigningCertificateV2 fail"},
    {0x103C6, "decode ESSSigningCertificateV2 fail"},
    {0x103C7, "encode EcpkParameters fail"},
    {0x103C8, "decode EcpkParameters fail"},
    {0x103C9, "encode ECPrivateKey fail"},
    {0x103CA, "decode ECPrivateKey fail"},
    {0x103CB, "encode SM2Cipher fail"},
    {0x103CC, "decode SM2Cipher fail"},
    {0x103CD, "encode SM2EnvelopedKey fail"},
    {0x103CE, "decode SM2EnvelopedKey fail"},
    {0x103CF, "encode RSAEnvelopedKeyPair fail"},
    {0x103D0, "decode RSAEnvelopedKeyPair fail"},
    {0x103D1, "encode InnerEnvelopedKeyPair fail"},
    {0x103D2, "decode InnerEnvelopedKeyPair fail"},
    {0x103D3, "encode EnvelopedKeyPair fail"},
    {0x103D4, "decode EnvelopedKeyPair fail"},
};

constexpr size_t kCodeSpan = KESTA_ASN1_ERR_LAST - KESTA_ASN1_ERR_FIRST + 1;

constexpr std::array<const char *, kCodeSpan> index_messages()
{
    std::array<const char *, kCodeSpan> by_code{};
    for (const Message &m : kMessages) by_code[size_t(m.code - KESTA_ASN1_ERR_FIRST)] = m.text;
    return by_code;
}

constexpr bool messages_sorted_and_in_range()
{
    for (size_t i = 0; i < std::size(kMessages); ++i) {
        if (kMessages[i].code < KESTA_ASN1_ERR_FIRST || kMessages[i].code > KESTA_ASN1_ERR_LAST) return false;
        if (i > 0 && kMessages[i - 1].code >= kMessages[i].code) return false;
    }
    return true;
}
static_assert(messages_sorted_and_in_range(), "one message per code, in code order");

constexpr std::array<const char *, kCodeSpan> kByCode = index_messages();

}  // namespace

namespace kesta::asn1 {

void put_error(kesta_err_ctx *ctx, const char *module, int line, int32_t code)
{
    if (!ctx) return;
    const char *text = nullptr;
    if (code >= KESTA_ASN1_ERR_FIRST && code <= KESTA_ASN1_ERR_LAST)
        text = kesta_igetAsn1Error(code);
    else
        text = kesta_igetGeneralError(code) ? kesta_igetGeneralError(code) : kesta_igetStreamError(code);
    kesta_err_ctx_put(ctx, module, line, code, text ? text : "");
}

}  // namespace kesta::asn1

using namespace kesta::asn1;

namespace {

int read_octet(kesta_stream *stream, unsigned char *octet, kesta_stream *copy)
{
    if (!kesta_stream_readn(stream, octet, 1)) return 0;
    if (copy && !kesta_stream_writen(copy, octet, 1)) return 0;
    return 1;
}

// Reads identifier octets; keep(octet) sees each one and may stop the reading (0).
template <typename Keep>
int read_identifier_octets(kesta_stream *stream, int *tag_class, int *primitive, int32_t *tag,
                           int32_t *read, kesta_err_ctx *ctx, Keep keep)
{
    set_count(read, 0);
    if (!stream || !tag_class || !primitive || !tag) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    unsigned char octet = 0;
    if (!kesta_stream_readn(stream, &octet, 1) || !keep(octet)) return 0;
    int cls = octet & 0xC0;
    int prim = (octet & 0x20) ? 0 : 1;
    int32_t number = octet & 0x1F;
    int32_t n = 1;
    if (number == 0x1F) {
        number = 0;
        do {
            if (number >= (1 << 24)) {
                KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_TAGNUMBER_TOO_LARGE);
                return 0;
            }
            if (!kesta_stream_readn(stream, &octet, 1) || !keep(octet)) return 0;
            ++n;
            number = (number << 7) | (octet & 0x7F);
        } while (octet & 0x80);
        if (number < 31) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_TAGNUMBER);
            return 0;
        }
    }
    *tag_class = cls;
    *primitive = prim;
    *tag = number;
    set_count(read, n);
    return 1;
}

// End-of-contents (type 0): no storage; the whole encoding is 00 00.
void eoc_free(void *) {}
int32_t eoc_content_length(void *) { return 0; }
int32_t eoc_length(void *) { return 2; }

int eoc_encode_content(kesta_stream *, void *, int32_t content_length, int32_t *written,
                       kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (content_length != 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    return 1;
}

int eoc_decode_content(kesta_stream *, void **value, int primitive, int32_t content_length,
                       int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (value) *value = nullptr;
    if (!primitive) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_PC_BIT);
        return 0;
    }
    if (content_length != 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    return 1;
}

int eoc_encode(kesta_stream *stream, void *, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    static const unsigned char kEoc[2] = {0, 0};
    if (!stream) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (!kesta_stream_writen(stream, kEoc, 2)) return 0;
    set_count(written, 2);
    return 1;
}

int eoc_decode(kesta_stream *stream, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (value) *value = nullptr;
    if (!stream) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    unsigned char octets[2];
    if (!kesta_stream_readn(stream, octets, 2)) return 0;
    if (octets[0] != 0 || octets[1] != 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_EOC);
        return 0;
    }
    set_count(read, 2);
    return 1;
}

}  // namespace

namespace kesta::asn1 {

int read_identifier(kesta_stream *stream, Identifier *id, kesta_err_ctx *ctx)
{
    int32_t kept = 0;
    return read_identifier_octets(stream, &id->tag_class, &id->primitive, &id->tag, &id->size, ctx,
                                  [&](unsigned char octet) {
                                      if (kept == int32_t(sizeof id->octets)) {
                                          // only runs of leading 0x80 digits get this long
                                          KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_TAGNUMBER_TOO_LARGE);
                                          return false;
                                      }
                                      id->octets[kept++] = octet;
                                      return true;
                                  });
}

}  // namespace kesta::asn1

KESTA_ASN1_DEFINE_OPS(EOC) = {eoc_free,           eoc_content_length, eoc_length, eoc_encode_content,
                              eoc_decode_content, eoc_encode,         eoc_decode, nullptr};

extern "C" {

KESTA_EXPORT const char *kesta_igetAsn1Error(int32_t code)
{
    if (code < KESTA_ASN1_ERR_FIRST || code > KESTA_ASN1_ERR_LAST) return "";
    const char *text = kByCode[size_t(code - KESTA_ASN1_ERR_FIRST)];
    return text ? text : "";
}

KESTA_EXPORT const char *kesta_asn1_version(void) { return "KESTA_ASN1 1.0"; }

KESTA_EXPORT int32_t kesta_asn1_identifier_length(int32_t tag)
{
    if (tag < 0) return -2;
    if (tag < 31) return 1;
    int32_t n = 1;
    for (; tag > 0; tag >>= 7) ++n;
    return n;
}

KESTA_EXPORT int32_t kesta_asn1_length_length(int32_t length)
{
    if (length == -1) return 1;
    if (length < 0) return -2;
    if (length < 128) return 1;
    int32_t n = 1;
    for (; length > 0; length >>= 8) ++n;
    return n;
}

KESTA_EXPORT int kesta_asn1_encode_identifier(kesta_stream *stream, int tag_class, int primitive,
                                              int32_t tag, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (!stream) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (tag_class != 0 && tag_class != 0x40 && tag_class != 0x80 && tag_class != 0xC0) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INVALID_TAGCLASS);
        return 0;
    }
    if (tag < 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_TAGNUMBER);
        return 0;
    }
    unsigned char octets[6];
    int32_t n = 0;
    unsigned char first = static_cast<unsigned char>(tag_class | (primitive ? 0 : 0x20));
    if (tag <= 30) {
        octets[n++] = static_cast<unsigned char>(first | tag);
    } else {
        octets[n++] = static_cast<unsigned char>(first | 0x1F);
        int32_t digits = kesta_asn1_identifier_length(tag) - 1;
        for (int32_t i = digits - 1; i >= 0; --i)
            octets[n++] = static_cast<unsigned char>(((tag >> (7 * i)) & 0x7F) | (i ? 0x80 : 0));
    }
    if (!kesta_stream_writen(stream, octets, n)) return 0;
    set_count(written, n);
    return 1;
}

KESTA_EXPORT int kesta_asn1_read_identifier(kesta_stream *stream, int *tag_class, int *primitive,
                                            int32_t *tag, int32_t *read, kesta_stream *copy,
                                            kesta_err_ctx *ctx)
{
    return read_identifier_octets(stream, tag_class, primitive, tag, read, ctx, [&](unsigned char octet) {
        return !copy || kesta_stream_writen(copy, &octet, 1);
    });
}

KESTA_EXPORT int kesta_asn1_decode_identifier(kesta_stream *stream, int *tag_class, int *primitive,
                                              int32_t *tag, int32_t *read, kesta_err_ctx *ctx)
{
    return kesta_asn1_read_identifier(stream, tag_class, primitive, tag, read, nullptr, ctx);
}

KESTA_EXPORT int kesta_asn1_encode_length(kesta_stream *stream, int32_t length, int32_t *written,
                                          kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (!stream) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (length < -1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    unsigned char octets[5];
    int32_t n = 0;
    if (length == -1) {
        octets[n++] = 0x80;
    } else if (length < 128) {
        octets[n++] = static_cast<unsigned char>(length);
    } else {
        int32_t digits = kesta_asn1_length_length(length) - 1;
        octets[n++] = static_cast<unsigned char>(0x80 | digits);
        for (int32_t i = digits - 1; i >= 0; --i) octets[n++] = static_cast<unsigned char>(length >> (8 * i));
    }
    if (!kesta_stream_writen(stream, octets, n)) return 0;
    set_count(written, n);
    return 1;
}

KESTA_EXPORT int kesta_asn1_read_length(kesta_stream *stream, int32_t *length, int32_t *read,
                                        kesta_stream *copy, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (!stream || !length) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    unsigned char octet = 0;
    if (!read_octet(stream, &octet, copy)) return 0;
    if (octet == 0x80) {
        *length = -1;
        set_count(read, 1);
        return 1;
    }
    if (octet < 0x80) {
        *length = octet;
        set_count(read, 1);
        return 1;
    }
    if (octet == 0xFF) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    int32_t digits = octet & 0x7F;
    int32_t value = 0;
    for (int32_t i = 0; i < digits; ++i) {
        if (value >= (1 << 23)) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_LENGTH_TOO_LARGE);
            return 0;
        }
        if (!read_octet(stream, &octet, copy)) return 0;
        value = (value << 8) | octet;
    }
    *length = value;
    set_count(read, digits + 1);
    return 1;
}

KESTA_EXPORT int kesta_asn1_decode_length(kesta_stream *stream, int32_t *length, int32_t *read,
                                          kesta_err_ctx *ctx)
{
    return kesta_asn1_read_length(stream, length, read, nullptr, ctx);
}

KESTA_EXPORT int kesta_asn1_decode_eoc_length(kesta_stream *stream, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (!stream) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    unsigned char octet = 0;
    if (!kesta_stream_readn(stream, &octet, 1)) return 0;
    if (octet != 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_EOC);
        return 0;
    }
    set_count(read, 1);
    return 1;
}

KESTA_EXPORT kesta_data_blob *kesta_asn1_mem_encode(kesta_asn1_type type, void *value)
{
    kesta_stream *mem = kesta_stream_new_mem(1024);
    if (!mem) return nullptr;
    kesta_data_blob *blob = nullptr;
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (kesta_asn1_encode(mem, type, value, nullptr, nullptr) == 1 &&
        kesta_memstreamdeatch(mem, &bytes, &length) == 1) {
        blob = kesta_data_blob_new(bytes, length);
    }
    kesta_free(bytes);
    kesta_stream_free(mem);
    return blob;
}

KESTA_EXPORT int32_t kesta_asn1_mem_decode(const unsigned char *bytes, int32_t length,
                                           kesta_asn1_type type, void **value)
{
    if (!bytes || length <= 0 || !value) return -1;
    kesta_stream *in = kesta_stream_new_romem(bytes, length, 0);
    if (!in) return -1;
    int32_t read = 0;
    int rc = kesta_asn1_decode(in, type, value, &read, nullptr);
    kesta_stream_free(in);
    return rc == 1 ? read : -1;
}

}  // extern "C"
