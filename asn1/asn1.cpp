// The type table and the generic codec: dispatch by type number, the generic
// TLV writer and reader, deep copies, and the member-table engine that every
// SEQUENCE of the library runs on.
#include "codec.h"

#include <algorithm>
#include <iterator>

namespace {

// Module name used in the errors this file pushes through new_mem and KESTA_ASN1_ERR.
const char kModule[] = "KESTA_ASN1";

// Short form names keep the type table's form column readable.
constexpr int32_t P = KESTA_ASN1_FORM_PRIMITIVE;
constexpr int32_t C = KESTA_ASN1_FORM_CONSTRUCTED;
// A type marked PC may be encoded in either form. The generic writer then picks primitive for a
// definite length and constructed for an indefinite one.
constexpr int32_t PC = KESTA_ASN1_FORM_EITHER;
constexpr int32_t OWN = 1;  // the type writes and reads its own identifier
constexpr int32_t GEN = 0;  // the generic TLV writer and reader, class universal

}  // namespace

// One row per type number, in order: name (KESTA_ASN1_TYPE_<name>), form,
// universal tag (0: no identifier of its own), coding, encode error code (the
// decode code is the next one). The operations of each type are the object
// kesta_asn1_ops_<name>, defined by the type's module.
#define KESTA_ASN1_TYPE_TABLE(X) \
    X(EOC,                         P ,  0, OWN, 0x102E8) /*   0 end-of-contents */ \
    X(BOOLEAN,                     P ,  1, GEN, 0x1020D) /*   1 BOOLEAN */ \
    X(INTEGER,                     P ,  2, GEN, 0x1020F) /*   2 INTEGER */ \
    X(BITSTRING,                   PC,  3, OWN, 0x10213) /*   3 BIT STRING */ \
    X(OCTETSTRING,                 PC,  4, OWN, 0x10218) /*   4 OCTET STRING */ \
    X(NULL,                        P ,  5, OWN, 0x10231) /*   5 NULL */ \
    X(OID,                         P ,  6, GEN, 0x10233) /*   6 OBJECT IDENTIFIER */ \
    X(ENUM,                        P , 10, GEN, 0x10211) /*   7 ENUMERATED */ \
    X(STRING,                      PC,  0, OWN, 0x10216) /*   8 character string (any string tag) */ \
    X(UTF8STRING,                  PC, 12, OWN, 0x1021B) /*   9 UTF8String */ \
    X(NUMERICSTRING,               PC, 18, OWN, 0x1021D) /*  10 NumericString */ \
    X(PRINTABLESTRING,             PC, 19, OWN, 0x1021F) /*  11 PrintableString */ \
    X(TELETEXSTRING,               PC, 20, OWN, 0x10221) /*  12 TeletexString */ \
    X(VIDEOTEXSTRING,              PC, 21, OWN, 0x10223) /*  13 VideotexString */ \
    X(IA5STRING,                   PC, 22, OWN, 0x10225) /*  14 IA5String */ \
    X(GRAPHICSTRING,               PC, 25, OWN, 0x10227) /*  15 GraphicString */ \
    X(VISIBLESTRING,               PC, 26, OWN, 0x10229) /*  16 VisibleString */ \
    X(GENERALSTRING,               PC, 27, OWN, 0x1022B) /*  17 GeneralString */ \
    X(UNIVERSALSTRING,             PC, 28, OWN, 0x1022D) /*  18 UniversalString */ \
    X(BMPSTRING,                   PC, 30, OWN, 0x1022F) /*  19 BMPString */ \
    X(TIME,                        PC,  0, OWN, 0x10238) /*  20 Time */ \
    X(UTCTIME,                     PC, 23, OWN, 0x1023A) /*  21 UTCTime */ \
    X(GENTIME,                     PC, 24, OWN, 0x1023C) /*  22 GeneralizedTime */ \
    X(ANY,                         PC,  0, OWN, 0x10235) /*  23 ANY */ \
    X(SEQUENCEOF_ANY,              C , 16, GEN, 0x10270) /*  24 SEQUENCE OF ANY */ \
    X(SEQUENCEOF_ANY_NONEMPTY,     C , 16, GEN, 0x10270) /*  25 SEQUENCE SIZE (1..MAX) OF ANY */ \
    X(SETOF_ANY,                   C , 17, GEN, 0x10272) /*  26 SET OF ANY */ \
    X(SETOF_ANY_NONEMPTY,          C , 17, GEN, 0x10272) /*  27 SET SIZE (1..MAX) OF ANY */ \
    X(X500CONTEXT,                 C , 16, GEN, 0x1023E) /*  28 Context */ \
    X(X500ATTRTYPEDISTVAL,         C , 16, OWN, 0x10246) /*  29 AttributeTypeAndDistinguishedValue */ \
    X(PKIXATTRTYPEVAL,             C , 16, OWN, 0x10275) /*  30 AttributeTypeAndValue */ \
    X(X500RDN,                     C , 17, GEN, 0x10248) /*  31 RelativeDistinguishedName */ \
    X(X500NAME,                    C , 16, OWN, 0x1024A) /*  32 Name */ \
    X(X509ALGOID,                  C , 16, GEN, 0x1024C) /*  33 AlgorithmIdentifier */ \
    X(X509VALIDITY,                C , 16, GEN, 0x1024E) /*  34 Validity */ \
    X(X509SUBJPUBKEYINFO,          C , 16, GEN, 0x10250) /*  35 SubjectPublicKeyInfo */ \
    X(X509EXTENSION,               C , 16, GEN, 0x10252) /*  36 Extension */ \
    X(X509EXTENSIONS,              C , 16, GEN, 0x10254) /*  37 Extensions */ \
    X(X509TBSCERTIFICATE,          C , 16, GEN, 0x10256) /*  38 TBSCertificate */ \
    X(X509PUBKEYCERT,              C , 16, OWN, 0x10258) /*  39 Certificate */ \
    X(X509TBSCERTLIST,             C , 16, GEN, 0x1025E) /*  40 TBSCertList */ \
    X(X509CRL,                     C , 16, OWN, 0x10260) /*  41 CertificateList */ \
    X(X500ATTRIBUTE,               C , 16, GEN, 0x1027B) /*  42 Attribute (X.501) */ \
    X(PKCS10ATTRIBUTE,             C , 16, GEN, 0x10262) /*  43 Attribute (PKCS #10) */ \
    X(PKCS10ATTRIBUTES,            C , 17, GEN, 0x10264) /*  44 Attributes */ \
    X(PKCS10CERTREQINFO,           C , 16, GEN, 0x10266) /*  45 CertificationRequestInfo */ \
    X(PKCS10CERTREQ,               C , 16, OWN, 0x10268) /*  46 CertificationRequest */ \
    X(X500DIRSTRING,               PC,  0, OWN, 0x10284) /*  47 DirectoryString */ \
    X(X500UUIDPAIR,                C , 16, GEN, 0x10286) /*  48 UUIDPair */ \
    X(X500POSTALADDRESS,           C , 16, GEN, 0x10288) /*  49 PostalAddress */ \
    X(X500TELEXNUM,                C , 16, GEN, 0x1028A) /*  50 TelexNumber */ \
    X(X500NAMEANDOPTUID,           C , 16, GEN, 0x1028C) /*  51 NameAndOptionalUID */ \
    X(PKCS9STRING,                 PC,  0, OWN, 0x1028E) /*  52 PKCS #9 string */ \
    X(X500SMIMECAPABILITY,         C , 16, GEN, 0x10290) /*  53 SMIMECapability */ \
    X(X500SMIMECAPABILITIES,       C , 16, GEN, 0x10292) /*  54 SMIMECapabilities */ \
    X(X509CERTPAIR,                C , 16, GEN, 0x10294) /*  55 CertificatePair */ \
    X(RSAPUBKEY,                   C , 16, GEN, 0x102D7) /*  56 RSAPublicKey */ \
    X(PKCSDIGISTINFO,              C , 16, GEN, 0x10296) /*  57 DigestInfo */ \
    X(DSSSIGNVALUE,                C , 16, GEN, 0x10298) /*  58 Dss-Sig-Value */ \
    X(ECDSASIGNVALUE,              C , 16, GEN, 0x1029A) /*  59 ECDSA-Sig-Value */ \
    X(DSSPARAM,                    C , 16, GEN, 0x1029C) /*  60 Dss-Parms */ \
    X(INSTANCEOFTYPEID,            C ,  8, GEN, 0x1029E) /*  61 INSTANCE OF TYPE-IDENTIFIER */ \
    X(X509EDIPARTYNAME,            C , 16, GEN, 0x102A0) /*  62 EDIPartyName */ \
    X(X509GENERALNAME,             PC,  0, OWN, 0x102A2) /*  63 GeneralName */ \
    X(X509GENERALNAMES,            C , 16, GEN, 0x102A4) /*  64 GeneralNames */ \
    X(X509AKID,                    C , 16, GEN, 0x102A6) /*  65 AuthorityKeyIdentifier */ \
    X(X509EXTKEYUSAGE,             C , 16, GEN, 0x102A8) /*  66 ExtKeyUsageSyntax */ \
    X(X509PRIVKEYPERIOD,           C , 16, GEN, 0x102AA) /*  67 PrivateKeyUsagePeriod */ \
    X(X509POLQUALIFIERINFO,        C , 16, GEN, 0x102AC) /*  68 PolicyQualifierInfo */ \
    X(X509POLICYINFO,              C , 16, GEN, 0x102B0) /*  69 PolicyInformation */ \
    X(X509CERTPOLICIES,            C , 16, GEN, 0x102B2) /*  70 CertificatePolicies */ \
    X(PKIXDISPLAYTEXT,             PC,  0, OWN, 0x102B4) /*  71 DisplayText */ \
    X(PKIXNOTICEREF,               C , 16, GEN, 0x102B8) /*  72 NoticeReference */ \
    X(PKIXUSERNOTICE,              C , 16, GEN, 0x102BA) /*  73 UserNotice */ \
    X(X509POLICYMAPPINGS,          C , 16, GEN, 0x102BE) /*  74 PolicyMappings */ \
    X(X509SUBJDIRATTRS,            C , 16, GEN, 0x102C0) /*  75 SubjectDirectoryAttributes */ \
    X(X509BASICCONSTRAINTS,        C , 16, GEN, 0x102C2) /*  76 BasicConstraints */ \
    X(X509GENSUBTREE,              C , 16, GEN, 0x102C4) /*  77 GeneralSubtree */ \
    X(X509GENSUBTREES,             C , 16, GEN, 0x102C6) /*  78 GeneralSubtrees */ \
    X(X509NAMEFORMS,               C , 16, GEN, 0x102C8) /*  79 NameForms */ \
    X(X509NAMECONS,                C , 16, GEN, 0x102CA) /*  80 NameConstraintsSyntax (X.509) */ \
    X(PKIXNAMECONS,                C , 16, GEN, 0x102CC) /*  81 NameConstraints */ \
    X(X509POLCONS,                 C , 16, GEN, 0x102CF) /*  82 PolicyConstraints */ \
    X(X509DISTPOINTNAME,           C ,  0, OWN, 0x102D1) /*  83 DistributionPointName */ \
    X(X509DISTPOINT,               C , 16, GEN, 0x102D3) /*  84 DistributionPoint */ \
    X(X509CRLDISTPOINTS,           C , 16, GEN, 0x102D5) /*  85 CRLDistributionPoints */ \
    X(PKIXACCESSDESP,              C , 16, GEN, 0x102D9) /*  86 AccessDescription */ \
    X(PKIXINFOACCESS,              C , 16, GEN, 0x102DB) /*  87 AuthorityInfoAccessSyntax */ \
    X(PKIXIDP,                     C , 16, GEN, 0x102DF) /*  88 IssuingDistributionPoint */ \
    X(X509AAIDP,                   C , 16, GEN, 0x102E1) /*  89 AAIssuingDistributionPoint */ \
    X(RELATIVE_OID,                P , 13, GEN, 0x102F0) /*  90 RELATIVE-OID */ \
    X(OLDCERTTHUMBPRINTS,          C , 16, GEN, 0x102F3) /*  91 old certificate thumbprints */ \
    X(X509REVCERTINFO,             C , 16, GEN, 0x1025A) /*  92 revoked certificate entry */ \
    X(CERTSTORE_PRIVKEYATTR,       C , 16, GEN, 0x102F5) /*  93 certificate-store private-key attribute */ \
    X(CERTSTORE_ATTR,              C , 16, GEN, 0x102F7) /*  94 certificate-store attribute */ \
    X(CERTSTORE_ATTRLIST,          C , 16, GEN, 0x102F9) /*  95 certificate-store attribute list */ \
    X(CERTSTORE_CERTWITHATTR,      C , 16, GEN, 0x102FB) /*  96 certificate-store entry */ \
    X(CERTSTORE,                   C , 16, GEN, 0x102FD) /*  97 certificate store */ \
    X(CERTSTORE_KEYID,             PC,  0, OWN, 0x102FF) /*  98 certificate-store key id */ \
    X(PKCS1RSAPRIVKEY,             C , 16, GEN, 0x10306) /*  99 RSAPrivateKey */ \
    X(PKCS1RSAESOAEPPRARAMS,       C , 16, GEN, 0x10308) /* 100 RSAES-OAEP-params */ \
    X(PKCS1RSASSAPSSPRARAMS,       C , 16, GEN, 0x1030A) /* 101 RSASSA-PSS-params */ \
    X(PKCS3DHPRARAM,               C , 16, GEN, 0x1030C) /* 102 DHParameter */ \
    X(PKCS8PRIVATEKEYINFO,         C , 16, GEN, 0x1030E) /* 103 PrivateKeyInfo */ \
    X(PKCS8ENCPRIVATEKEYINFO,      C , 16, GEN, 0x10310) /* 104 EncryptedPrivateKeyInfo */ \
    X(PKCS5PBKDF2PARAMS,           C , 16, GEN, 0x10314) /* 105 PBKDF2-params */ \
    X(PKCS5PBEPARAM,               C , 16, GEN, 0x10317) /* 106 PBEParameter */ \
    X(PKCS5PBES2PARAMS,            C , 16, GEN, 0x10319) /* 107 PBES2-params */ \
    X(PKCS5PBMAC1PARAMS,           C , 16, GEN, 0x1031B) /* 108 PBMAC1-params */ \
    X(PKCS5RC2CBCPARAMETER,        C , 16, GEN, 0x1031D) /* 109 RC2-CBC-Parameter */ \
    X(PKCS5RC5CBCPARAMETER,        C , 16, GEN, 0x1031F) /* 110 RC5-CBC-Parameters */ \
    X(PKCS7CONTENTINFO,            C , 16, GEN, 0x10321) /* 111 ContentInfo */ \
    X(PKCS12MACDATA,               C , 16, GEN, 0x10323) /* 112 MacData */ \
    X(PKCS12PFX,                   C , 16, GEN, 0x10325) /* 113 PFX */ \
    X(PKCS12AUTHSAFE,              C , 16, GEN, 0x10325) /* 114 AuthenticatedSafe */ \
    X(PKCS12SAFEBAG,               C , 16, GEN, 0x10327) /* 115 SafeBag */ \
    X(PKCS12SAFEBAGS,              C , 16, GEN, 0x10329) /* 116 SafeContents */ \
    X(PKCS12CERTBAG,               C , 16, GEN, 0x1032B) /* 117 CertBag */ \
    X(PKCS12CRLBAG,                C , 16, GEN, 0x1032D) /* 118 CRLBag */ \
    X(PKCS12SECRETBAG,             C , 16, GEN, 0x1032F) /* 119 SecretBag */ \
    X(PKCS12PBEPARAMS,             C , 16, GEN, 0x10331) /* 120 pkcs-12PbeParams */ \
    X(PKCS7DIGESTEDDATA,           C , 16, GEN, 0x10333) /* 121 DigestedData */ \
    X(CMSISSUERANDSN,              C , 16, GEN, 0x10335) /* 122 IssuerAndSerialNumber */ \
    X(CMSSIGNERID,                 PC,  0, OWN, 0x10337) /* 123 SignerIdentifier */ \
    X(CMSSIGNERINFO,               C , 16, GEN, 0x10339) /* 124 SignerInfo */ \
    X(CMSSIGNERINFOS,              C , 17, GEN, 0x1033B) /* 125 SignerInfos */ \
    X(CMSDIGESTALGOS,              C , 17, GEN, 0x1033D) /* 126 DigestAlgorithmIdentifiers */ \
    X(CMSOTHERCERTFORMAT,          C , 16, GEN, 0x1033F) /* 127 OtherCertificateFormat */ \
    X(CMSOTHERREVINFOFORMAT,       C , 16, GEN, 0x10341) /* 128 OtherRevocationInfoFormat */ \
    X(CMSCERTCHOICE,               PC,  0, OWN, 0x10349) /* 129 CertificateChoices */ \
    X(CMSREVINFOCHOICE,            PC,  0, OWN, 0x1034B) /* 130 RevocationInfoChoice */ \
    X(CMSCERTSET,                  C , 17, GEN, 0x1034D) /* 131 CertificateSet */ \
    X(CMSREVINFOS,                 C , 17, GEN, 0x1034F) /* 132 RevocationInfoChoices */ \
    X(PKCS7SIGNEDDATA,             C , 16, GEN, 0x10351) /* 133 SignedData (PKCS #7 form) */ \
    X(CMSSIGNEDDATA,               C , 16, GEN, 0x10353) /* 134 SignedData (CMS form) */ \
    X(X500DNVALUESWITHCONTEXTITEM, C , 16, GEN, 0x10242) /* 135 DN ValuesWithContext item */ \
    X(X500ATTRVALUESWITHCONTEXTITEM, C , 16, GEN, 0x10277) /* 136 attribute ValuesWithContext item */ \
    X(X509POLQUALIFIERINFOS,       C , 16, GEN, 0x102AE) /* 137 PolicyQualifierInfos */ \
    X(PKIXNOTICENUMBERS,           C , 16, GEN, 0x102B6) /* 138 noticeNumbers */ \
    X(X509POLICYMAPPING,           C , 16, GEN, 0x102BC) /* 139 PolicyMapping */ \
    X(X509REVCERTLIST,             C , 16, GEN, 0x1025C) /* 140 revokedCertificates */ \
    X(X500CONTEXTLIST,             C , 17, GEN, 0x10240) /* 141 SET OF Context */ \
    X(X500DNVALUESWITHCONTEXT,     C , 17, GEN, 0x10244) /* 142 DN valuesWithContext */ \
    X(X500ATTRVALUESWITHCONTEXT,   C , 17, GEN, 0x10279) /* 143 attribute valuesWithContext */ \
    X(PKCS1OTHERPRIMEINFO,         C , 16, GEN, 0x10301) /* 144 OtherPrimeInfo */ \
    X(PKCS1OTHERPRIMEINFOS,        C , 16, GEN, 0x10303) /* 145 OtherPrimeInfos */ \
    X(PKCS5PBKDF2PARAMSSALT,       PC,  0, OWN, 0x10312) /* 146 PBKDF2-params salt */ \
    X(CMSENCAPSULATEDCONTENTINFO,  C , 16, GEN, 0x10356) /* 147 EncapsulatedContentInfo */ \
    X(CMSENCRYPTEDCONTENTINFO,     C , 16, GEN, 0x10358) /* 148 EncryptedContentInfo */ \
    X(CMSENCRYPTEDDATA,            C , 16, GEN, 0x1035A) /* 149 EncryptedData */ \
    X(CMSORIGINATORINFO,           C , 16, GEN, 0x1035C) /* 150 OriginatorInfo */ \
    X(CMSKEYTRANSRECIPIENTINFO,    C , 16, GEN, 0x10360) /* 151 KeyTransRecipientInfo */ \
    X(CMSORGIDORKEY,               PC,  0, OWN, 0x10280) /* 152 OriginatorIdentifierOrKey */ \
    X(CMSOTHERKEYATTR,             C , 16, GEN, 0x10363) /* 153 OtherKeyAttribute */ \
    X(CMSRECIPIENTKEYID,           C , 16, GEN, 0x10365) /* 154 RecipientKeyIdentifier */ \
    X(CMSKEYAGREERECIPIENTID,      PC,  0, OWN, 0x10367) /* 155 KeyAgreeRecipientIdentifier */ \
    X(CMSRECIPIENTENCKEY,          C , 16, GEN, 0x10369) /* 156 RecipientEncryptedKey */ \
    X(CMSRECIPIENTENCKEYS,         C , 16, GEN, 0x1036B) /* 157 RecipientEncryptedKeys */ \
    X(CMSKEYAGREERECIPIENTINFO,    C , 16, GEN, 0x1036D) /* 158 KeyAgreeRecipientInfo */ \
    X(CMSKEKRECIPIENTINFO,         C , 16, GEN, 0x10371) /* 159 KEKRecipientInfo */ \
    X(CMSPWDRECIPIENTINFO,         C , 16, GEN, 0x10373) /* 160 PasswordRecipientInfo */ \
    X(CMSOTHERRECIPIENTINFO,       C , 16, GEN, 0x10375) /* 161 OtherRecipientInfo */ \
    X(CMSRECIPIENTINFO,            PC,  0, OWN, 0x10377) /* 162 RecipientInfo */ \
    X(CMSRECIPIENTINFOS,           C , 17, GEN, 0x10379) /* 163 RecipientInfos */ \
    X(CMSENVELOPEDDATA,            C , 16, GEN, 0x1037B) /* 164 EnvelopedData */ \
    X(CMSAUTHDATA,                 C , 16, GEN, 0x1037D) /* 165 AuthenticatedData */ \
    X(DHKEYSPECINFO,               C , 16, GEN, 0x1037F) /* 166 KeySpecificInfo */ \
    X(DHOTHERINFO,                 C , 16, GEN, 0x10381) /* 167 OtherInfo */ \
    X(OCSP_CERTID,                 C , 16, GEN, 0x10383) /* 168 CertID */ \
    X(OCSP_REQUEST,                C , 16, GEN, 0x10385) /* 169 Request */ \
    X(OCSP_REQUESTLIST,            C , 16, GEN, 0x10387) /* 170 requestList */ \
    X(OCSP_TBSREQUEST,             C , 16, GEN, 0x10389) /* 171 TBSRequest */ \
    X(OCSP_SIGNATURE,              C , 16, GEN, 0x1038D) /* 172 Signature (OCSP) */ \
    X(OCSP_OCSPREQUEST,            C , 16, GEN, 0x1038F) /* 173 OCSPRequest */ \
    X(OCSP_RESPONSEBYTES,          C , 16, GEN, 0x10391) /* 174 ResponseBytes */ \
    X(OCSP_OCSPRESPONSE,           C , 16, GEN, 0x10393) /* 175 OCSPResponse */ \
    X(OCSP_RESPONDERID,            PC,  0, OWN, 0x10395) /* 176 ResponderID */ \
    X(OCSP_REVOKEDINFO,            C , 16, GEN, 0x10397) /* 177 RevokedInfo */ \
    X(OCSP_CERTSTATUS,             PC,  0, OWN, 0x10399) /* 178 CertStatus */ \
    X(OCSP_SINGLERESPONSE,         C , 16, GEN, 0x1039B) /* 179 SingleResponse */ \
    X(OCSP_RESPONSES,              C , 16, GEN, 0x1039D) /* 180 responses */ \
    X(OCSP_RESPONSEDATA,           C , 16, GEN, 0x1039F) /* 181 ResponseData */ \
    X(OCSP_BASICOCSPRESPONSE,      C , 16, GEN, 0x103A1) /* 182 BasicOCSPResponse */ \
    X(OCSP_CRLID,                  C , 16, GEN, 0x103A3) /* 183 CrlID */ \
    X(OCSP_SERVICELOCATOR,         C , 16, GEN, 0x103A5) /* 184 ServiceLocator */ \
    X(OCSP_PREFSIGALGS,            C , 16, GEN, 0x103A7) /* 185 PreferredSignatureAlgorithms */ \
    X(TSP_MESSAGEIMPRINT,          C , 16, GEN, 0x103A9) /* 186 MessageImprint */ \
    X(TSP_TIMESTAMPREQ,            C , 16, GEN, 0x103AB) /* 187 TimeStampReq */ \
    X(PKIFREETEXT,                 C , 16, GEN, 0x103AD) /* 188 PKIFreeText */ \
    X(TSP_PKISTATUSINFO,           C , 16, GEN, 0x103AF) /* 189 PKIStatusInfo */ \
    X(TSP_TIMESTAMPRESP,           C , 16, GEN, 0x103B1) /* 190 TimeStampResp */ \
    X(TSP_ACCURACY,                C , 16, GEN, 0x103B3) /* 191 Accuracy */ \
    X(TSP_TSTINFO,                 C , 16, GEN, 0x103B5) /* 192 TSTInfo */ \
    X(ESS_ISSUERSERIAL,            C , 16, GEN, 0x103B7) /* 193 IssuerSerial */ \
    X(ESS_CERTID,                  C , 16, GEN, 0x103B9) /* 194 ESSCertID */ \
    X(ESS_CERTIDV2,                C , 16, GEN, 0x103BB) /* 195 ESSCertIDv2 */ \
    X(ESS_CERTIDS,                 C , 16, GEN, 0x103BD) /* 196 ESSCertIDs */ \
    X(ESS_CERTIDV2S,               C , 16, GEN, 0x103BF) /* 197 ESSCertIDv2s */ \
    X(ESS_POLICIES,                C , 16, GEN, 0x103C1) /* 198 SEQUENCE OF PolicyInformation */ \
    X(ESS_SIGNINGCERTIFICATE,      C , 16, GEN, 0x103C3) /* 199 SigningCertificate */ \
    X(ESS_SIGNINGCERTIFICATEV2,    C , 16, GEN, 0x103C5) /* 200 SigningCertificateV2 */ \
    X(ECPKPARAMETERS,              PC,  0, OWN, 0x103C7) /* 201 EcpkParameters */ \
    X(ECPRIVATEKEY,                C , 16, GEN, 0x103C9) /* 202 ECPrivateKey */ \
    X(SM2CIPHER,                   C , 16, GEN, 0x103CB) /* 203 SM2Cipher */ \
    X(SM2ENVELOPEDKEY,             C , 16, GEN, 0x103CD) /* 204 SM2EnvelopedKey */ \
    X(RSAENVELOPEDKEYPAIR,         C , 16, GEN, 0x103CF) /* 205 RSAEnvelopedKeyPair */ \
    X(INNERENVELOPEDKEYPAIR,       PC,  0, OWN, 0x103D1) /* 206 InnerEnvelopedKeyPair */ \
    X(ENVELOPEDKEYPAIR,            C , 16, GEN, 0x103D3) /* 207 EnvelopedKeyPair */

// A type whose module does not define its operations refers to no object:
// the weak reference is a null pointer and every operation is refused.
#define KESTA_ASN1_DECLARE_OPS(name, form, tag, coding, code) \
    extern "C" const kesta_asn1_type_ops kesta_asn1_ops_##name __attribute__((weak, visibility("hidden")));
// Each row becomes a weak, hidden declaration of kesta_asn1_ops_<name>. A module that defines the
// object supplies it, and the others resolve to null, as stated above.
KESTA_ASN1_TYPE_TABLE(KESTA_ASN1_DECLARE_OPS)
#undef KESTA_ASN1_DECLARE_OPS

namespace {

// Each descriptor holds the address of the type's operations (null when undefined), its form,
// universal tag, own_coding flag and encode error code, in table order.
#define KESTA_ASN1_ROW(name, form, tag, coding, code) {&kesta_asn1_ops_##name, form, tag, coding, code},
// Indexed by type number through descriptor(), so the position of a row is its type number.
const kesta_asn1_type_descriptor kTypes[] = {KESTA_ASN1_TYPE_TABLE(KESTA_ASN1_ROW)};
#undef KESTA_ASN1_ROW

#define KESTA_ASN1_NUMBER(name, form, tag, coding, code) KESTA_ASN1_TYPE_##name,
// The numbers exist only for the compile-time checks below.
constexpr int32_t kNumbers[] = {KESTA_ASN1_TYPE_TABLE(KESTA_ASN1_NUMBER)};
#undef KESTA_ASN1_NUMBER

// Checks that the row at position i names type number i, because descriptor() indexes kTypes by
// number.
constexpr bool rows_in_order()
{
    for (size_t i = 0; i < std::size(kNumbers); ++i)
        if (kNumbers[i] != int32_t(i)) return false;
    return true;
}
// A row added or removed without changing the type count stops the build here.
static_assert(std::size(kNumbers) == KESTA_ASN1_TYPE_COUNT, "one row per type number");
// A row moved out of its place stops the build here, instead of letting one type's operations
// serve another's number.
static_assert(rows_in_order(), "row i describes type number i");

}  // namespace

namespace kesta::asn1 {

const kesta_asn1_type_descriptor *descriptor(int32_t type)
{
    // Negative numbers and numbers at or past the count give null, which callers report as an
    // unsupported type.
    if (type < 0 || type >= KESTA_ASN1_TYPE_COUNT) return nullptr;
    return &kTypes[type];
}

// ---------------------------------------------------------------------------
// Nesting depth
// ---------------------------------------------------------------------------

namespace {
// Per-thread scratch count of the decoders currently active on this thread's
// stack; every guard that raises it lowers it again. Initial-exec: one int of
// static TLS, reached without a call on every nested value.
thread_local int t_depth __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

// The count is raised first and judged afterwards, so depths 1 through KESTA_ASN1_MAX_DEPTH pass
// and the next nested guard reports not ok. Example: with a limit of 3, the fourth nested guard
// fails.
DepthGuard::DepthGuard() : ok_(++t_depth <= KESTA_ASN1_MAX_DEPTH) {}
// The count is lowered even for a guard that failed, so each increment is undone on scope exit.
DepthGuard::~DepthGuard() { --t_depth; }

// ---------------------------------------------------------------------------
// Identifiers, sizes, streams
// ---------------------------------------------------------------------------

int read_octets(kesta_stream *stream, int32_t n, unsigned char **out, kesta_err_ctx *ctx)
{
    *out = nullptr;
    // Lengths up to kDirectRead get one allocation of exactly n octets. It is at least 1, so a
    // zero length still yields a buffer the caller can free. Larger lengths are read piecewise, so
    // no buffer of the claimed size is allocated before the octets arrive.
    constexpr int32_t kDirect = kDirectRead;
    if (n <= kDirect) {
        auto *buffer = static_cast<unsigned char *>(kesta_malloc(size_t(n > 0 ? n : 1), __FILE__, __LINE__));
        if (!buffer) {
            KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
            return 0;
        }
        if (n > 0 && !kesta_stream_readn(stream, buffer, n)) {
            kesta_free(buffer);
            return 0;
        }
        *out = buffer;
        return 1;
    }
    kesta_stream *mem = kesta_stream_new_mem(kDirect);
    if (!mem) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    unsigned char piece[8192];
    int rc = 1;
    // The loop stops at the first failed read or write. left is reduced even then, but rc ends the
    // loop.
    for (int32_t left = n; left > 0 && rc == 1;) {
        int32_t step = std::min<int32_t>(left, int32_t(sizeof piece));
        if (!kesta_stream_readn(stream, piece, step)) {
            rc = 0;
        } else if (!kesta_stream_writen(mem, piece, step)) {
            KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
            rc = 0;
        }
        left -= step;
    }
    int32_t length = 0;
    // The detached buffer must hold exactly n octets. Otherwise it is freed and the call fails.
    if (rc == 1 && (kesta_memstreamdeatch(mem, out, &length) != 1 || length != n)) {
        kesta_free(*out);
        *out = nullptr;
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        rc = 0;
    }
    // The stack buffer held copies of the input octets and is wiped before returning.
    kesta_cleanse(piece, sizeof piece);
    kesta_stream_free(mem);
    return rc;
}

bool length_vouched(kesta_stream *stream, int32_t length)
{
    // Small lengths need no evidence. A larger one passes only if the stream reports at least that
    // many pending octets; a stream that cannot answer the query fails the test.
    if (length <= kDirectRead) return true;
    int32_t pending = 0;
    return kesta_stream_ctrl(stream, KESTA_CTRL_PENDING, &pending, nullptr) == 1 && pending >= length;
}

kesta_stream *new_mem(int32_t initial_size, const char *module, kesta_err_ctx *ctx)
{
    // On failure an allocation error is pushed under the caller's module name.
    kesta_stream *s = kesta_stream_new_mem(initial_size);
    if (!s) put_error(ctx, module, __LINE__, KESTA_ERR_MALLOC);
    return s;
}

int begin_decode(kesta_stream *stream, void **value, int32_t *read, const char *module, kesta_err_ctx *ctx)
{
    // The count is reset and the out value cleared before the arguments are checked, so even a
    // refused call leaves no old pointer behind.
    set_count(read, 0);
    if (value) *value = nullptr;
    if (stream && value) return 1;
    put_error(ctx, module, __LINE__, KESTA_ERR_ARG_MISSING);
    return 0;
}

int check_primitive(int primitive, int32_t length, int32_t min_length, int32_t max_length,
                    const char *module, kesta_err_ctx *ctx)
{
    int32_t code = 0;
    // The checks run in order: a constructed form, then an indefinite length, then the range.
    // Example: primitive, length 5, bounds 1 to 4 gives BAD_LENGTH.
    if (!primitive)
        code = KESTA_ASN1_ERR_PC_BIT;
    else if (length == -1)
        code = KESTA_ASN1_ERR_NEED_DEFINITE;
    else if (length < min_length || length > max_length)
        code = KESTA_ASN1_ERR_BAD_LENGTH;
    if (!code) return 1;
    put_error(ctx, module, __LINE__, code);
    return 0;
}

int write_primitive_content(kesta_stream *stream, const void *value, const unsigned char *octets,
                            int32_t n, int32_t content_length, int32_t *written, const char *module,
                            kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (!stream || !value) {
        put_error(ctx, module, __LINE__, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    // The length octets already written promise content_length octets, so the value must have
    // exactly that many.
    if (content_length != n) {
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    if (n > 0 && !kesta_stream_writen(stream, octets, n)) return 0;
    set_count(written, n);
    return 1;
}

// True only when the stream confirms end of input. A failed query counts as not at end.
bool stream_at_end(kesta_stream *stream) { return kesta_stream_ctrl(stream, KESTA_CTRL_EOF, nullptr, 0) == 1; }

int32_t tlv_size(int32_t tag, int32_t content_length)
{
    // A content length of -1 gives -1 (indefinite) and anything lower gives -2. The same split
    // appears in the other length functions.
    if (content_length < 0) return content_length < -1 ? -2 : -1;
    int32_t id = kesta_asn1_identifier_length(tag);
    if (id < 0) return -2;
    // The total is the identifier octets plus the length octets plus the content, summed in 64
    // bits. Example: a 1-octet identifier, 2 length octets and 200 content octets give 203.
    int64_t n = int64_t(content_length) + kesta_asn1_length_length(content_length);
    if (n >= INT32_MAX) return -1;
    n += id;
    if (n > INT32_MAX) return -1;
    return int32_t(n);
}

bool type_accepts(int32_t type, const Identifier &id)
{
    const kesta_asn1_type_descriptor *d = descriptor(type);
    // An end-of-contents identifier is never a value of any type.
    if (!d || id.is_eoc()) return false;
    // A type using the generic reader matches only its own universal tag. The form is checked
    // later, in decode_after_identifier.
    if (!d->own_coding) return id.tag_class == 0 && id.tag == d->tag;
    // A type with its own coding decides through its accepts hook if it has one. Without a hook it
    // falls back to its fixed tag, and a row with tag 0 accepts every identifier except
    // end-of-contents.
    if (d->ops && d->ops->accepts) return d->ops->accepts(id.tag_class, id.primitive, id.tag) != 0;
    if (d->tag != 0) return id.tag_class == 0 && id.tag == d->tag;
    return true;
}

namespace {

// A stream that gives the identifier octets already read, then the rest of
// the input: lets a type of its own coding read a value whose identifier the
// caller had to look at first.
struct Replay {
    // The identifier octets already consumed from below, to be delivered again.
    const unsigned char *octets;
    int32_t size;
    // How many of those octets have been delivered so far.
    int32_t pos;
    // The underlying input, read once the held octets are used up.
    kesta_stream *below;
};

int replay_read(kesta_stream *s, unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *ctx)
{
    // A read that spans the boundary returns only the remaining held octets. The next read goes to
    // below.
    auto *r = static_cast<Replay *>(kesta_stream_get_state(s));
    if (r->pos < r->size) {
        int32_t c = std::min(n, r->size - r->pos);
        std::memcpy(buffer, r->octets + r->pos, size_t(c));
        r->pos += c;
        *count = c;
        return 1;
    }
    return kesta_stream_read(r->below, buffer, n, count, ctx);
}

// Writing is refused, because the replay stream is used for input only.
int replay_write(kesta_stream *, const unsigned char *, int32_t, int32_t *, kesta_err_ctx *) { return 0; }

long replay_ctrl(kesta_stream *s, int op, void *ptr, kesta_err_ctx *ctx)
{
    auto *r = static_cast<Replay *>(kesta_stream_get_state(s));
    int32_t left = r->size - r->pos;
    // Not at end while held octets remain, whatever below reports.
    if (left > 0 && op == KESTA_CTRL_EOF) return 0;
    if (left > 0 && op == KESTA_CTRL_PENDING) {
        int32_t below = 0;
        long rc = kesta_stream_ctrl(r->below, op, &below, ctx);
        // The pending count adds the held octets to below's count. A sum past INT32_MAX, or no
        // output pointer, fails the query.
        if (rc != 1 || !ptr || int64_t(below) + left > INT32_MAX) return 0;
        *static_cast<int32_t *>(ptr) = below + left;
        return 1;
    }
    // Other requests, and any request once the held octets are used up, go to below as they are,
    // so they do not account for octets still held.
    return kesta_stream_ctrl(r->below, op, ptr, ctx);
}

const kesta_stream_method kReplayMethod = {0, replay_write, replay_read, replay_ctrl, nullptr};

// Generic TLV reader without a depth step of its own.
int tlv_read(kesta_stream *stream, kesta_asn1_decode_content_fn decode_content, void **value,
             int tag_class, int form, int32_t tag, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    // A null content decoder is refused before any octet is read.
    if (!decode_content) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    int cls = 0, primitive = 0;
    int32_t number = 0, id_size = 0, len = 0, len_size = 0, content = 0;
    int rc = kesta_asn1_decode_identifier(stream, &cls, &primitive, &number, &id_size, ctx);
    if (rc != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
        return rc;
    }
    // Class and tag number are checked before the form, so a wrong tag is reported as an incorrect
    // item, not as a form error.
    if (cls != tag_class || number != tag) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_ITEM);
        return 0;
    }
    // Unless the form is EITHER, the identifier's primitive bit must equal the expected form.
    if (form != KESTA_ASN1_FORM_EITHER && (form != 0) != (primitive != 0)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_PC_BIT);
        return 0;
    }
    rc = kesta_asn1_decode_length(stream, &len, &len_size, ctx);
    if (rc != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_LENGTH);
        return rc;
    }
    // The content decoder gets the primitive bit and the length as read; -1 means indefinite, and
    // the decoder handles it.
    rc = decode_content(stream, value, primitive, len, &content, ctx);
    if (rc != 1) return rc;
    // The count is identifier plus length octets plus what the content decoder reported.
    int32_t total = id_size + len_size;
    if (!add_count(&total, content)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_LENGTH_TOO_LARGE);
        return 0;
    }
    set_count(read, total);
    return 1;
}

// The depth step shared by every decoding entry point.
#define KESTA_ASN1_DEPTH_STEP(ctx)                          \
    DepthGuard depth_guard_;                                \
    if (!depth_guard_.ok()) {                               \
        KESTA_ASN1_ERR((ctx), KESTA_ASN1_ERR_TOO_DEEP);     \
        return 0;                                           \
    }

// Every decoding entry empties the caller's out value first, so that a
// failure, wherever it happens, never leaves an old pointer there. NULL is
// the exception: it has no value, and its decoder never touches the out value.
void clear_out(void **value, int32_t type = -1)
{
    // Called before the type is validated, so even an unknown type leaves no old pointer in the
    // out value.
    if (value && type != KESTA_ASN1_TYPE_NULL) *value = nullptr;
}

// The row of a type number; 0x1026B pushed for a number outside the table.
const kesta_asn1_type_descriptor *row(int32_t type, kesta_err_ctx *ctx)
{
    // A number outside the table yields null and pushes the error at once, so callers only return.
    const kesta_asn1_type_descriptor *d = descriptor(type);
    if (!d) KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_TYPE);
    return d;
}

}  // namespace

int decode_after_identifier(kesta_stream *stream, int32_t type, const Identifier &id, void **value,
                            int32_t *read, kesta_err_ctx *ctx)
{
    // The count includes the identifier octets the caller already read (id.size). member_decode
    // subtracts them.
    set_count(read, 0);
    clear_out(value, type);
    const kesta_asn1_type_descriptor *d = row(type, ctx);
    if (!d) return 0;
    KESTA_ASN1_DEPTH_STEP(ctx);
    // ANY and OCTET STRING have readers that take the identifier directly. Every other type with
    // its own coding goes through the replay stream below.
    if (type == KESTA_ASN1_TYPE_ANY)
        return any_decode_after_identifier(stream, id, reinterpret_cast<kesta_asn1_any **>(value), read,
                                           ctx);
    if (type == KESTA_ASN1_TYPE_OCTETSTRING)  // the most common member read this way: no replay needed
        return octetstring_decode_after_identifier(stream, id, value, read, ctx);
    if (!d->own_coding) {
        if (!d->ops || !d->ops->decode_content) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_DECODE);
            return 0;
        }
        // The same checks tlv_read makes, applied to the identifier the caller read.
        if (id.tag_class != 0 || id.tag != d->tag) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_ITEM);
            return 0;
        }
        if (d->form != KESTA_ASN1_FORM_EITHER && (d->form != 0) != (id.primitive != 0)) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_PC_BIT);
            return 0;
        }
        int32_t len = 0, len_size = 0, content = 0;
        int rc = kesta_asn1_decode_length(stream, &len, &len_size, ctx);
        if (rc != 1) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_LENGTH);
            return rc;
        }
        rc = d->ops->decode_content(stream, value, id.primitive, len, &content, ctx);
        if (rc != 1) return rc;
        // The decoded value is already built, so an overflowing count frees it before failing.
        int32_t total = id.size + len_size;
        if (!add_count(&total, content)) {
            kesta_asn1_value_free(type, *value);
            *value = nullptr;
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_LENGTH_TOO_LARGE);
            return 0;
        }
        set_count(read, total);
        return 1;
    }
    if (!d->ops || !d->ops->decode) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_DECODE);
        return 0;
    }
    // The replay state lives on this stack frame, so the custom stream must be freed before
    // returning, as it is right after the decode.
    Replay replay{id.octets, id.size, 0, stream};
    kesta_stream *again = kesta_stream_new_custom(&kReplayMethod, &replay);
    if (!again) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    // The type's decoder reads the identifier octets again from the replay stream. Its count
    // therefore includes them, as the generic branch's does.
    int rc = d->ops->decode(again, value, read, ctx);
    kesta_stream_free(again);
    return rc;
}

}  // namespace kesta::asn1

using namespace kesta::asn1;

// ---------------------------------------------------------------------------
// Generic exports
// ---------------------------------------------------------------------------

extern "C" {

KESTA_EXPORT void kesta_asn1_value_free(kesta_asn1_type type, void *value)
{
    // Freeing a type with no operations, or no free function, does nothing.
    const kesta_asn1_type_ops *ops = ops_of(type);
    if (ops && ops->free) ops->free(value);
}

KESTA_EXPORT int32_t kesta_asn1_content_length(kesta_asn1_type type, void *value)
{
    // A type without a content length function reports the length error value.
    const kesta_asn1_type_ops *ops = ops_of(type);
    if (!ops || !ops->content_length) return KESTA_ASN1_LENGTH_ERROR;
    return ops->content_length(value);
}

KESTA_EXPORT int32_t kesta_asn1_length(kesta_asn1_type type, void *value)
{
    const kesta_asn1_type_descriptor *d = descriptor(type);
    if (!d || !d->ops) return KESTA_ASN1_LENGTH_ERROR;
    // A type's own length function takes precedence. Otherwise the length is derived from the
    // content length and the row's universal tag.
    if (d->ops->length) return d->ops->length(value);
    if (!d->ops->content_length) return KESTA_ASN1_LENGTH_ERROR;
    return kesta_asn1_tlv_length(d->ops->content_length, d->tag, value);
}

KESTA_EXPORT int kesta_asn1_encode(kesta_stream *stream, kesta_asn1_type type, void *value,
                                   int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    const kesta_asn1_type_descriptor *d = row(type, ctx);
    if (!d) return 0;
    const kesta_asn1_type_ops *ops = d->ops;
    // A type with its own coding writes its own identifier. The rest go through the generic writer
    // with the universal class and the row's form and tag.
    if (d->own_coding) {
        if (!ops || !ops->encode) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_ENCODE);
            return 0;
        }
        return ops->encode(stream, value, written, ctx);
    }
    // The generic path needs both the content writer and the content length, because the length
    // octets are written before the content.
    if (!ops || !ops->encode_content || !ops->content_length) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_ENCODE);
        return 0;
    }
    return kesta_asn1_encode_tlv(stream, ops->encode_content, ops->content_length, value,
                                 KESTA_ASN1_CLASS_UNIVERSAL, d->form, d->tag, written, ctx);
}

KESTA_EXPORT int kesta_asn1_decode(kesta_stream *stream, kesta_asn1_type type, void **value,
                                   int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    // clear_out comes before the type check, so an unknown type also leaves the out value empty.
    clear_out(value, type);
    const kesta_asn1_type_descriptor *d = row(type, ctx);
    if (!d) return 0;
    // Each decode takes one depth step. A nested value decoded through here takes another step, so
    // the guard bounds the recursion.
    KESTA_ASN1_DEPTH_STEP(ctx);
    const kesta_asn1_type_ops *ops = d->ops;
    if (d->own_coding) {
        if (!ops || !ops->decode) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_DECODE);
            return 0;
        }
        return ops->decode(stream, value, read, ctx);
    }
    if (!ops || !ops->decode_content) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_DECODE);
        return 0;
    }
    return tlv_read(stream, ops->decode_content, value, KESTA_ASN1_CLASS_UNIVERSAL, d->form, d->tag,
                    read, ctx);
}

KESTA_EXPORT int kesta_asn1_encode_content(kesta_stream *stream, kesta_asn1_type type, void *value,
                                           int32_t content_length, int32_t *written,
                                           kesta_err_ctx *ctx)
{
    set_count(written, 0);
    const kesta_asn1_type_descriptor *d = row(type, ctx);
    if (!d) return 0;
    if (!d->ops || !d->ops->encode_content) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_ENCODE);
        return 0;
    }
    // No identifier or length is written here: the caller has written them with the same
    // content_length.
    return d->ops->encode_content(stream, value, content_length, written, ctx);
}

KESTA_EXPORT int kesta_asn1_decode_content(kesta_stream *stream, kesta_asn1_type type,
                                           void **value, int primitive, int32_t content_length,
                                           int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    clear_out(value, type);
    const kesta_asn1_type_descriptor *d = row(type, ctx);
    if (!d) return 0;
    // Content decoding counts as a nesting level too, because constructed content calls back into
    // the decoders.
    KESTA_ASN1_DEPTH_STEP(ctx);
    if (!d->ops || !d->ops->decode_content) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_DECODE);
        return 0;
    }
    return d->ops->decode_content(stream, value, primitive, content_length, read, ctx);
}

KESTA_EXPORT void kesta_asn1_encode_puterr(kesta_err_ctx *ctx, kesta_asn1_type type,
                                           const char *module, int line)
{
    const kesta_asn1_type_descriptor *d = descriptor(type);
    // The encode failure code is the row's code. An unknown type falls back to the
    // unsupported-type code.
    put_error(ctx, module, line, d ? d->error_code : KESTA_ASN1_ERR_UNSUPPORTED_TYPE);
}

KESTA_EXPORT void kesta_asn1_decode_puterr(kesta_err_ctx *ctx, kesta_asn1_type type,
                                           const char *module, int line)
{
    const kesta_asn1_type_descriptor *d = descriptor(type);
    // The decode failure code is the row's code plus one, following the table's rule. Example: a
    // row code of X gives X+1.
    put_error(ctx, module, line, d ? d->error_code + 1 : KESTA_ASN1_ERR_UNSUPPORTED_TYPE);
}

// Deep copy by round trip: the value is encoded into memory, rewound and decoded as the same type.
// The copy must use up every octet written, or it is discarded.
KESTA_EXPORT void *kesta_asn1_dupobject(kesta_asn1_type type, void *value, kesta_err_ctx *ctx)
{
    if (!value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    kesta_stream *mem = new_mem(128, kModule, ctx);
    if (!mem) return nullptr;
    void *copy = nullptr;
    if (kesta_asn1_encode(mem, type, value, nullptr, ctx) != 1) {
        KESTA_ASN1_ENCODE_ERR(ctx, type);
    } else if (kesta_stream_ctrl(mem, KESTA_CTRL_RESET, nullptr, 0) != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_STREAM_REWIND);
    } else if (kesta_asn1_decode(mem, type, &copy, nullptr, ctx) != 1) {
        copy = nullptr;
        KESTA_ASN1_DECODE_ERR(ctx, type);
    } else if (!stream_at_end(mem)) {
        kesta_asn1_value_free(type, copy);
        copy = nullptr;
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BYTES_LEFT);
    }
    kesta_stream_free(mem);
    return copy;
}

KESTA_EXPORT int32_t kesta_asn1_tlv_length(kesta_asn1_length_fn content_length, int32_t tag,
                                           void *value)
{
    // tlv_size turns the content length into a whole TLV length. Negative results pass through as
    // -1 (indefinite) or -2 (error).
    if (!content_length) return KESTA_ASN1_LENGTH_ERROR;
    return tlv_size(tag, content_length(value));
}

KESTA_EXPORT int kesta_asn1_encode_tlv(kesta_stream *stream, kesta_asn1_encode_content_fn encode_content,
                                       kesta_asn1_length_fn content_length, void *value,
                                       int tag_class, int form, int32_t tag, int32_t *written,
                                       kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (!stream || !value || !encode_content || !content_length) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    // The content length is asked once. The same value goes into the length octets and to
    // encode_content, so the two cannot disagree.
    int32_t len = content_length(value);
    if (len < -1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    }
    // With FORM_EITHER the form follows the length: definite gives primitive, and -1 gives
    // constructed, because only a constructed encoding may be indefinite.
    int primitive = form == KESTA_ASN1_FORM_EITHER ? len != -1 : form != 0;
    int32_t id_size = 0, len_size = 0, content = 0;
    int rc = kesta_asn1_encode_identifier(stream, tag_class, primitive, tag, &id_size, ctx);
    if (rc != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_ENCODE_IDENTIFIER);
        return rc;
    }
    rc = kesta_asn1_encode_length(stream, len, &len_size, ctx);
    if (rc != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_ENCODE_LENGTH);
        return rc;
    }
    rc = encode_content(stream, value, len, &content, ctx);
    if (rc != 1) return rc;
    // The count is identifier plus length octets plus the content written.
    int32_t total = id_size + len_size;
    if (!add_count(&total, content)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    }
    set_count(written, total);
    return 1;
}

KESTA_EXPORT int kesta_asn1_decode_tlv(kesta_stream *stream, kesta_asn1_decode_content_fn decode_content,
                                       void **value, int tag_class, int form, int32_t tag,
                                       int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    // Here the caller supplies the class, form and tag, so no type row is consulted.
    clear_out(value);
    // One depth step for this entry point. tlv_read itself takes none, so decode does not count a
    // level twice.
    KESTA_ASN1_DEPTH_STEP(ctx);
    return tlv_read(stream, decode_content, value, tag_class, form, tag, read, ctx);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The member-table engine
// ---------------------------------------------------------------------------

namespace kesta::asn1 {

namespace {

// Expects a Sequence named s and a context named ctx in scope, so errors carry the sequence's
// module name.
#define SEQ_ERR(code) put_error(ctx, s.module, __LINE__, (code))

int32_t member_code(const Member &m, bool decode)
{
    // Passes the member's type and its code for the chosen direction to failure_code.
    return failure_code(m.type, decode ? m.decode_code : m.encode_code, decode);
}

// Also expects a Member named m in scope.
#define MEMBER_ERR(decode) put_error(ctx, s.module, __LINE__, member_code(m, (decode)))

// Any slot kind other than SLOT_VALUE holds a list.
bool is_list(const Member &m) { return m.slot != SLOT_VALUE; }
// SET OF lists use universal tag 17, and every other list uses 16.
int32_t list_tag(const Member &m) { return m.slot == SLOT_SET_OF ? 17 : 16; }

bool has_default_maker(const Member &m)
{
    // Without a hook, only BOOLEAN, INTEGER and ENUM have a default that make_default can build
    // from default_number.
    if (m.hooks && m.hooks->make_default) return true;
    return m.type == KESTA_ASN1_TYPE_BOOLEAN || m.type == KESTA_ASN1_TYPE_INTEGER ||
           m.type == KESTA_ASN1_TYPE_ENUM;
}

void *make_default(const Member &m)
{
    if (m.hooks && m.hooks->make_default) return m.hooks->make_default();
    switch (m.type) {
    case KESTA_ASN1_TYPE_BOOLEAN:
        // BOOLEAN defaults come from shared_boolean rather than a fresh allocation.
        return shared_boolean(m.default_number != 0);
    case KESTA_ASN1_TYPE_INTEGER: return kesta_asn1_integer_value(m.default_number);
    case KESTA_ASN1_TYPE_ENUM: return kesta_asn1_enum_value(m.default_number);
    default: return nullptr;
    }
}

bool is_default(const Member &m, void *value)
{
    // Without a hook, only BOOLEAN, INTEGER and ENUM values can equal a default. Every other type
    // counts as not default.
    if (m.hooks && m.hooks->is_default) return m.hooks->is_default(value);
    int32_t n = 0;
    switch (m.type) {
    case KESTA_ASN1_TYPE_BOOLEAN:
        return (kesta_asn1_boolean_istrue(static_cast<kesta_asn1_boolean *>(value)) != 0) ==
               (m.default_number != 0);
    case KESTA_ASN1_TYPE_INTEGER:
    case KESTA_ASN1_TYPE_ENUM:
        // An INTEGER or ENUM that cannot be read as a long is not the default. Example:
        // default_number 0 and a value of 0 match, so the member is left out when encoding.
        return kesta_asn1_integer_getlong(static_cast<kesta_asn1_integer *>(value), &n) == 1 &&
               n == m.default_number;
    default: return false;
    }
}

bool matches(const Member &m, const Identifier &id)
{
    // A hook replaces the whole test, including the end-of-contents check.
    if (m.hooks && m.hooks->matches) return m.hooks->matches(m, id);
    if (id.is_eoc()) return false;
    if (m.tagging == TAG_NONE) {
        // An untagged list matches only a universal constructed identifier with its SEQUENCE OF or
        // SET OF tag.
        if (is_list(m)) return id.tag_class == 0 && !id.primitive && id.tag == list_tag(m);
        return type_accepts(m.type, id);
    }
    // A tagged member must match its class and tag number exactly.
    if (id.tag_class != m.tag_class || id.tag != m.tag) return false;
    // An explicit wrapper, and a list under an implicit tag, are constructed by nature.
    if (m.tagging == TAG_EXPLICIT || is_list(m)) return !id.primitive;
    // An implicit member without match_form takes either form, and its content decoder judges the
    // primitive bit.
    if (!m.match_form) return true;
    const kesta_asn1_type_descriptor *d = descriptor(m.type);
    // With match_form, the identifier's form must suit the type's row. Example: a primitive-only
    // type refuses a constructed [n].
    return d && (d->form == KESTA_ASN1_FORM_EITHER || (d->form != 0) == (id.primitive != 0));
}

// The [n] of a closed EXPLICIT wrapper: 00 00 after an indefinite length, or
// the inner octets filling a definite one.
int close_explicit(const Sequence &s, kesta_stream *stream, int32_t outer_length, int32_t inner,
                   int32_t *total, kesta_err_ctx *ctx)
{
    // After an indefinite wrapper, the closing 00 00 is read and added to total.
    if (outer_length == -1) return read_eoc(stream, total, s.module, ctx);
    // A definite wrapper must be filled exactly by the inner TLV. Example: outer length 10 with an
    // inner TLV of 9 octets fails.
    if (inner != outer_length) {
        SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    }
    return 1;
}

int encode_list_member(const Sequence &s, const Member &m, kesta_stream *stream,
                       kesta_asn1_list *list, int32_t *total, kesta_err_ctx *ctx)
{
    // The list's content length decides every header written below.
    int32_t content = kesta_asn1_list_content_length(list, m.type);
    if (content < -1) {
        SEQ_ERR(KESTA_ASN1_ERR_CALC_LENGTH);
        MEMBER_ERR(false);
        return 0;
    }
    int rc = 1;
    if (m.tagging == TAG_EXPLICIT) {
        // inner is the size of the universal SEQUENCE or SET TLV inside the wrapper, -1 when the
        // list is indefinite.
        int32_t inner = tlv_size(list_tag(m), content);
        // Under RULE_EXPLICIT_DEFINITE, an indefinite list cannot sit inside an explicit wrapper.
        if (inner == -1 && (s.rules & RULE_EXPLICIT_DEFINITE)) {
            SEQ_ERR(KESTA_ASN1_ERR_CALC_LENGTH);
            return 0;
        }
        // The outer [n] header, then the universal list header.
        rc = write_header(stream, m.tag_class, 0, m.tag, inner, total, s.module, ctx);
        if (rc == 1) rc = write_header(stream, 0, 0, list_tag(m), content, total, s.module, ctx);
    } else if (m.tagging == TAG_IMPLICIT) {
        // An implicit tag replaces the list's universal header.
        rc = write_header(stream, m.tag_class, 0, m.tag, content, total, s.module, ctx);
    } else {
        rc = write_header(stream, 0, 0, list_tag(m), content, total, s.module, ctx);
    }
    if (rc != 1) return rc;
    int32_t n = 0;
    rc = kesta_asn1_list_encode_content(stream, list, m.type, content, &n, ctx);
    if (rc != 1) {
        MEMBER_ERR(false);
        return rc;
    }
    *total += n;
    // Only the explicit wrapper has 00 00 of its own to close here.
    if (m.tagging == TAG_EXPLICIT && content == -1) return write_eoc(stream, total, s.module, ctx);
    return 1;
}

int decode_list_member(const Sequence &s, const Member &m, kesta_stream *stream,
                       kesta_asn1_list **list, int32_t *total, kesta_err_ctx *ctx)
{
    // The member's identifier was read by the caller, so decoding starts at the outer length
    // octets.
    int32_t outer = 0, inner = 0, n = 0;
    int rc = read_length(stream, &outer, total, s.module, ctx);
    if (rc != 1) return rc;
    int32_t content = outer;
    if (m.tagging == TAG_EXPLICIT) {
        Identifier id;
        rc = read_identifier(stream, &id, ctx);
        if (rc != 1) {
            SEQ_ERR(KESTA_ASN1_ERR_DECODE_IDENTIFIER);
            return rc;
        }
        // inner counts the inner identifier, its length octets and the list content.
        // close_explicit compares it with the outer length.
        inner = id.size;
        // Inside an explicit wrapper the list must have its universal constructed header.
        if (id.tag_class != 0 || id.primitive || id.tag != list_tag(m)) {
            SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_ITEM);
            return 0;
        }
        rc = read_length(stream, &content, &inner, s.module, ctx);
        if (rc != 1) return rc;
    }
    // content is the outer length for an untagged or implicit list and the inner length for an
    // explicit one.
    rc = list_decode_elements(stream, list, m.type, 0, content, &n, KESTA_ERR_ARG_RANGE, ctx);
    if (rc != 1) {
        MEMBER_ERR(true);
        return rc;
    }
    if (m.tagging == TAG_EXPLICIT) {
        inner += n;
        // If the wrapper is not closed correctly, the list is freed here, so the caller gets no
        // half-checked value.
        rc = close_explicit(s, stream, outer, inner, total, ctx);
        if (rc != 1) {
            kesta_asn1_list_free(*list, m.type);
            *list = nullptr;
            return rc;
        }
        // After an explicit wrapper the whole inner TLV is added to total, which already holds the
        // outer length octets and any closing marker.
        return add_count(total, inner) ? 1 : 0;
    }
    return add_count(total, n) ? 1 : 0;
}

}  // namespace

void *sequence_new(const Sequence &s)
{
    // Zeroed, so every slot starts null and every presence flag starts clear.
    void *record = kesta_malloc(s.record_size, __FILE__, __LINE__);
    if (record) std::memset(record, 0, s.record_size);
    return record;
}

void sequence_free(const Sequence &s, void *record)
{
    if (!record) return;
    // The release hook runs before the members are freed, while their slots are still set.
    if (s.hooks && s.hooks->release) s.hooks->release(record);
    for (size_t i = 0; i < s.count; ++i) {
        const Member &m = s.members[i];
        void *v = slot_get(record, m.offset);
        // Empty slots are skipped, so a record from a failed decode can be freed at any stage.
        if (!v) continue;
        if (is_list(m))
            kesta_asn1_list_free(static_cast<kesta_asn1_list *>(v), m.type);
        else
            kesta_asn1_value_free(m.type, v);
    }
    kesta_free(record);
}

bool member_present(const Member &m, void *record)
{
    if (m.hooks && m.hooks->present) return m.hooks->present(record, m);
    void *v = slot_get(record, m.offset);
    switch (m.presence) {
    // An OPTIONAL member with a flag index follows its flag bit. Without one, it is present when
    // its slot is set.
    case OPTIONAL: return m.flag >= 0 ? flag_get(record, m.flag) != 0 : v != nullptr;
    // A DEFAULT member holding its default value counts as absent, so encoding leaves it out.
    case DEFAULT: return v != nullptr && !is_default(m, v);
    default: return true;
    }
}

int32_t member_length(const Sequence &, const Member &m, void *record)
{
    // A length hook replaces the whole computation for this member.
    if (m.hooks && m.hooks->length) return m.hooks->length(record, m);
    void *v = slot_get(record, m.offset);
    if (is_list(m)) {
        int32_t content = kesta_asn1_list_content_length(static_cast<kesta_asn1_list *>(v), m.type);
        switch (m.tagging) {
        // Implicit: the list content sits under [n]. Explicit: the whole list TLV is wrapped in
        // [n]. Untagged: the list's own universal TLV.
        case TAG_IMPLICIT: return tlv_size(m.tag, content);
        case TAG_EXPLICIT: return tlv_size(m.tag, tlv_size(list_tag(m), content));
        default: return tlv_size(list_tag(m), content);
        }
    }
    switch (m.tagging) {
    // An implicit value keeps only its content under [n], while an explicit one wraps the whole
    // TLV.
    case TAG_IMPLICIT: return tlv_size(m.tag, kesta_asn1_content_length(m.type, v));
    case TAG_EXPLICIT: return tlv_size(m.tag, kesta_asn1_length(m.type, v));
    default: return kesta_asn1_length(m.type, v);
    }
}

int member_encode(const Sequence &s, const Member &m, kesta_stream *stream, void *record,
                  int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    // An encode hook replaces every branch below.
    if (m.hooks && m.hooks->encode) return m.hooks->encode(stream, record, m, written, ctx);
    void *v = slot_get(record, m.offset);
    int32_t total = 0, n = 0;
    int rc = 1;
    if (is_list(m)) {
        rc = encode_list_member(s, m, stream, static_cast<kesta_asn1_list *>(v), &total, ctx);
    } else if (m.tagging == TAG_NONE) {
        rc = kesta_asn1_encode(stream, m.type, v, &n, ctx);
        if (rc != 1) MEMBER_ERR(false);
        total = n;
    } else if (m.tagging == TAG_IMPLICIT) {
        const kesta_asn1_type_descriptor *d = descriptor(m.type);
        // An implicit member needs the content writer and content length, because its own
        // identifier is replaced.
        if (!d || !d->ops || !d->ops->encode_content || !d->ops->content_length) {
            SEQ_ERR(KESTA_ASN1_ERR_UNSUPPORTED_ENCODE);
            MEMBER_ERR(false);
            return 0;
        }
        // The type's form is kept, so the primitive bit is chosen as for the type's universal
        // encoding.
        rc = kesta_asn1_encode_tlv(stream, d->ops->encode_content, d->ops->content_length, v,
                                   m.tag_class, d->form, m.tag, &n, ctx);
        if (rc != 1) MEMBER_ERR(false);
        total = n;
    } else {
        // The inner TLV length goes into the wrapper's length octets before the inner value is
        // written.
        int32_t inner = kesta_asn1_length(m.type, v);
        if (inner < -1 || (inner == -1 && (s.rules & RULE_EXPLICIT_DEFINITE))) {
            SEQ_ERR(KESTA_ASN1_ERR_CALC_LENGTH);
            return 0;
        }
        rc = write_header(stream, m.tag_class, 0, m.tag, inner, &total, s.module, ctx);
        if (rc == 1) {
            rc = kesta_asn1_encode(stream, m.type, v, &n, ctx);
            if (rc != 1) MEMBER_ERR(false);
            total += n;
        }
        // An indefinite wrapper is closed with 00 00 after the inner value.
        if (rc == 1 && inner == -1) rc = write_eoc(stream, &total, s.module, ctx);
    }
    if (rc == 1) set_count(written, total);
    return rc;
}

int member_decode(const Sequence &s, const Member &m, kesta_stream *stream, void *record,
                  const Identifier &id, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    // A decode hook gets the identifier already read and replaces every branch below.
    if (m.hooks && m.hooks->decode) return m.hooks->decode(stream, record, m, id, read, ctx);
    void *v = nullptr;
    int32_t total = 0, n = 0, length = 0;
    int rc = 1;
    if (is_list(m)) {
        kesta_asn1_list *list = nullptr;
        rc = decode_list_member(s, m, stream, &list, &total, ctx);
        v = list;
    } else if (m.tagging == TAG_NONE) {
        rc = decode_after_identifier(stream, m.type, id, &v, &n, ctx);
        if (rc != 1) MEMBER_ERR(true);
        // decode_after_identifier counts the identifier octets the caller already counted, so they
        // are subtracted.
        total = n - id.size;
    } else if (m.tagging == TAG_IMPLICIT) {
        rc = read_length(stream, &length, &total, s.module, ctx);
        if (rc == 1) {
            // The identifier's primitive bit and the length are passed on. The type's content
            // decoder judges them.
            rc = kesta_asn1_decode_content(stream, m.type, &v, id.primitive, length, &n, ctx);
            if (rc != 1) MEMBER_ERR(true);
            if (rc == 1 && !add_count(&total, n)) rc = 0;
        }
    } else {
        rc = read_length(stream, &length, &total, s.module, ctx);
        if (rc == 1) {
            // The inner value is decoded with its own identifier, and n counts the whole inner
            // TLV.
            rc = kesta_asn1_decode(stream, m.type, &v, &n, ctx);
            if (rc != 1) MEMBER_ERR(true);
        }
        if (rc == 1) {
            int32_t after = 0;
            // after receives the closing marker's octets when the wrapper is indefinite.
            rc = close_explicit(s, stream, length, n, &after, ctx);
            if (rc == 1 && (!add_count(&total, n) || !add_count(&total, after))) rc = 0;
        }
    }
    if (rc != 1) {
        // A value built before the failure is freed according to its slot kind, so the record
        // never holds it.
        if (v) {
            if (is_list(m))
                kesta_asn1_list_free(static_cast<kesta_asn1_list *>(v), m.type);
            else
                kesta_asn1_value_free(m.type, v);
        }
        return rc ? rc : 0;
    }
    // The slot is set only on success, and the flag is raised with it, so presence tracks what was
    // actually decoded.
    slot_set(record, m.offset, v);
    if (m.presence == OPTIONAL && m.flag >= 0) flag_set(record, m.flag, 1);
    set_count(read, total);
    return 1;
}

int32_t sequence_content_length(const Sequence &s, void *record)
{
    if (!record) return KESTA_ASN1_LENGTH_ERROR;
    // The sum is kept in 64 bits. One indefinite member makes the whole content indefinite.
    // Example: members of 3 and 5 give 8, and 3, 5 and -1 give indefinite.
    int64_t sum = 0;
    bool open = false;
    for (size_t i = 0; i < s.count; ++i) {
        const Member &m = s.members[i];
        if (!member_present(m, record)) continue;
        int32_t l = member_length(s, m, record);
        // A member length below -1 makes the whole length an error.
        if (l < -1) return KESTA_ASN1_LENGTH_ERROR;
        if (l == -1)
            open = true;
        else
            sum += l;
    }
    if (sum > INT32_MAX) return KESTA_ASN1_LENGTH_ERROR;
    return open ? KESTA_ASN1_LENGTH_INDEFINITE : int32_t(sum);
}

int sequence_encode_content(const Sequence &s, kesta_stream *stream, void *record,
                            int32_t content_length, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (!stream || !record) {
        SEQ_ERR(KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (content_length < -1) {
        SEQ_ERR(KESTA_ERR_ARG_RANGE);
        return 0;
    }
    int32_t total = 0;
    // Members are written in table order. Absent ones, including those holding a default, are
    // skipped.
    for (size_t i = 0; i < s.count; ++i) {
        const Member &m = s.members[i];
        if (!member_present(m, record)) continue;
        int32_t n = 0;
        int rc = member_encode(s, m, stream, record, &n, ctx);
        if (rc != 1) return rc;
        // A count that would overflow int32 fails the encode.
        if (!add_count(&total, n)) {
            SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_LENGTH);
            return 0;
        }
    }
    // Indefinite content is closed here with 00 00, counted in the total.
    if (content_length == -1) {
        int rc = write_eoc(stream, &total, s.module, ctx);
        if (rc != 1) return rc;
    } else if (total != content_length) {
        // The length octets already written would not describe these contents.
        SEQ_ERR(KESTA_ERR_LENGTH_MISMATCH);
        return 0;
    }
    set_count(written, total);
    return 1;
}

int sequence_decode_content(const Sequence &s, kesta_stream *stream, void **out, int primitive,
                            int32_t content_length, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (!stream || !out) {
        SEQ_ERR(KESTA_ERR_ARG_MISSING);
        return 0;
    }
    *out = nullptr;
    // SEQUENCE content is constructed by nature, so a primitive bit is refused.
    if (primitive) {
        SEQ_ERR(KESTA_ASN1_ERR_PC_BIT);
        return 0;
    }
    if (content_length < -1) {
        SEQ_ERR(KESTA_ERR_ARG_RANGE);
        return 0;
    }
    void *record = sequence_new(s);
    if (!record) {
        SEQ_ERR(KESTA_ERR_MALLOC);
        return 0;
    }
    const int32_t L = content_length;
    int32_t consumed = 0;
    Identifier id;
    bool have = false;  // id was read and not yet taken by a member
    int rc = 0;
    size_t i = 0;
    for (; i < s.count; ++i) {
        const Member &m = s.members[i];
        // A definite content that is used up, with no identifier pending, ends the member loop.
        // The remaining members are checked below.
        if (L >= 0 && consumed == L && !have) break;  // the content is used up
        // A member is decoded directly, letting its own decoder read its identifier, only if it is
        // REQUIRED, untagged, not a list, has no decode or matches hook, and no identifier is
        // pending. Every other member first needs the identifier to decide whether it is there.
        bool peek = have || m.presence != REQUIRED || m.tagging != TAG_NONE || is_list(m) ||
                    (m.hooks && (m.hooks->decode || m.hooks->matches));
        int32_t n = 0;
        if (!peek) {
            void *v = nullptr;
            // n covers the whole TLV, identifier included.
            rc = kesta_asn1_decode(stream, m.type, &v, &n, ctx);
            if (rc != 1) {
                MEMBER_ERR(true);
                goto fail;
            }
            slot_set(record, m.offset, v);
        } else {
            // The identifier is read once and then offered to members one by one until one takes
            // it.
            if (!have) {
                rc = read_identifier(stream, &id, ctx);
                if (rc != 1) {
                    SEQ_ERR(KESTA_ASN1_ERR_DECODE_IDENTIFIER);
                    goto fail;
                }
                have = true;
                // The identifier octets are counted at once and n is reset, so the shared count
                // below does not add them twice.
                n = id.size;
                if (!add_count(&consumed, n) || (L >= 0 && consumed > L)) {
                    SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_LENGTH);
                    rc = 0;
                    goto fail;
                }
                n = 0;
            }
            // An end-of-contents identifier stays pending for the check at the end.
            if (id.is_eoc()) {
                if (L != -1) {  // an end-of-contents inside a definite length
                    SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_ITEM);
                    rc = 0;
                    goto fail;
                }
                break;
            }
            if (!matches(m, id)) {
                // A REQUIRED member, or one marked rest, must match when reached. An OPTIONAL or
                // DEFAULT member may be skipped.
                if (m.presence == REQUIRED || m.rest) {
                    SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_ITEM);
                    MEMBER_ERR(true);
                    rc = 0;
                    goto fail;
                }
                continue;  // absent; the same identifier goes to the next member
            }
            // member_decode reads from the length octets on. n excludes the identifier, which was
            // counted above.
            rc = member_decode(s, m, stream, record, id, &n, ctx);
            if (rc != 1) goto fail;
            have = false;
        }
        // Each member's octets must stay within a definite length. Example: L = 10 with 4 consumed
        // and a member of 7 fails here.
        if (!add_count(&consumed, n) || (L >= 0 && consumed > L)) {
            SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_LENGTH);
            rc = 0;
            goto fail;
        }
    }
    // Members left after the loop must all be optional or have a default.
    for (size_t j = i; j < s.count; ++j) {
        const Member &m = s.members[j];
        if (m.presence == REQUIRED) {  // the content ended before a required member
            // A tagged member is missing its identifier; an untagged one would
            // have been read past the end.
            SEQ_ERR(L == -1 || m.tagging != TAG_NONE ? KESTA_ASN1_ERR_INCORRECT_ITEM
                                                     : KESTA_ASN1_ERR_INCORRECT_LENGTH);
            rc = 0;
            goto fail;
        }
    }
    // DEFAULT members that were not read receive their default value where a maker exists. Other
    // absent DEFAULT slots stay null.
    for (size_t j = 0; j < s.count; ++j) {
        const Member &m = s.members[j];
        if (m.presence != DEFAULT || slot_get(record, m.offset) || !has_default_maker(m)) continue;
        void *v = make_default(m);
        if (!v) {
            SEQ_ERR(KESTA_ERR_MALLOC);
            rc = 0;
            goto fail;
        }
        slot_set(record, m.offset, v);
    }
    // Indefinite content must end with 00 00. The first octet may already be pending from the
    // member loop.
    if (L == -1) {
        if (!have) {
            rc = read_identifier(stream, &id, ctx);
            if (rc != 1) {
                SEQ_ERR(KESTA_ASN1_ERR_DECODE_EOC_OCTETS);
                goto fail;
            }
            if (!add_count(&consumed, id.size)) {
                rc = 0;
                goto fail;
            }
        }
        if (!id.is_eoc()) {
            SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_ITEM);
            rc = 0;
            goto fail;
        }
        int32_t n = 0;
        // Reads the marker's second octet and reports its count for consumed.
        rc = kesta_asn1_decode_eoc_length(stream, &n, ctx);
        if (rc != 1) {
            SEQ_ERR(KESTA_ASN1_ERR_DECODE_EOC_OCTETS);
            goto fail;
        }
        if (!add_count(&consumed, n)) {
            rc = 0;
            goto fail;
        }
    } else {
        // A definite content with an identifier still pending means the trailing octets belong to
        // no member.
        if (have) {  // an identifier that no member takes
            SEQ_ERR(KESTA_ASN1_ERR_INCORRECT_ITEM);
            rc = 0;
            goto fail;
        }
        // Any mismatch between the consumed octets and L fails. RULE_STRAY_AFTER_LAST reports
        // octets left unread as an incorrect item instead of a length error.
        if (consumed != L) {
            SEQ_ERR(consumed < L && (s.rules & RULE_STRAY_AFTER_LAST) ? KESTA_ASN1_ERR_INCORRECT_ITEM
                                                                     : KESTA_ASN1_ERR_INCORRECT_LENGTH);
            rc = 0;
            goto fail;
        }
    }
    // The after_decode hook sees the complete record, defaults included, and can still reject it.
    if (s.hooks && s.hooks->after_decode) {
        rc = s.hooks->after_decode(record, ctx);
        if (rc != 1) goto fail;
    }
    *out = record;
    // consumed counts every content octet, including a closing 00 00 when indefinite.
    set_count(read, consumed);
    return 1;
fail:
    // The record and every member already decoded are freed. The result is never 1 on this path: a
    // failure that left rc at 1 still returns 0.
    sequence_free(s, record);
    return rc == 1 ? 0 : rc;
}

}  // namespace kesta::asn1
