/*
 * kesta_asn1: the ASN.1 library of the suite.
 *
 * Every ASN.1 value is an opaque heap record that does not record its own
 * type. Every generic operation takes a type number (KESTA_ASN1_TYPE_*)
 * beside the value and dispatches through a constant table of 208 type
 * descriptors. Values are released with kesta_asn1_value_free and the same
 * type number; releasing NULL does nothing.
 *
 * Conventions
 * - Argument order: stream first, then the type number, then the value or
 *   out value, then lengths and out counts, and the error context last; the
 *   error context and out counts may be NULL.
 * - Results: 1 for success and 0 for failure (a failing stream call's result
 *   is passed back as it came). Length functions return a byte count, -1 for
 *   an indefinite length and -2 for an error.
 * - Encoders write DER (shortest definite lengths, low-tag identifiers up to
 *   tag 30) unless a value was read in an indefinite form and keeps it.
 *   Decoders accept BER: long-form and redundant lengths, indefinite lengths
 *   of constructed encodings, high-tag identifiers.
 * - A failure pushes entries (module, line, code, message) onto the caller's
 *   error context, innermost first. Decoders set the out value to NULL first,
 *   and on failure release whatever they built.
 * - Decoding nests at most KESTA_ASN1_MAX_DEPTH levels; deeper input fails
 *   with KESTA_ASN1_ERR_TOO_DEEP.
 * - No function keeps mutable global state; a value, list or stream must not
 *   be used by two threads at once.
 */
#ifndef KESTA_ASN1_H
#define KESTA_ASN1_H

#include <kesta/util.h>

#ifdef __cplusplus
extern "C" {
#endif

/* === Type numbers ===================================================== */

typedef int32_t kesta_asn1_type;

#define KESTA_ASN1_TYPE_EOC                              0 /* end-of-contents */
#define KESTA_ASN1_TYPE_BOOLEAN                          1 /* BOOLEAN */
#define KESTA_ASN1_TYPE_INTEGER                          2 /* INTEGER */
#define KESTA_ASN1_TYPE_BITSTRING                        3 /* BIT STRING */
#define KESTA_ASN1_TYPE_OCTETSTRING                      4 /* OCTET STRING */
#define KESTA_ASN1_TYPE_NULL                             5 /* NULL */
#define KESTA_ASN1_TYPE_OID                              6 /* OBJECT IDENTIFIER */
#define KESTA_ASN1_TYPE_ENUM                             7 /* ENUMERATED */
#define KESTA_ASN1_TYPE_STRING                           8 /* character string (any string tag) */
#define KESTA_ASN1_TYPE_UTF8STRING                       9 /* UTF8String */
#define KESTA_ASN1_TYPE_NUMERICSTRING                   10 /* NumericString */
#define KESTA_ASN1_TYPE_PRINTABLESTRING                 11 /* PrintableString */
#define KESTA_ASN1_TYPE_TELETEXSTRING                   12 /* TeletexString */
#define KESTA_ASN1_TYPE_VIDEOTEXSTRING                  13 /* VideotexString */
#define KESTA_ASN1_TYPE_IA5STRING                       14 /* IA5String */
#define KESTA_ASN1_TYPE_GRAPHICSTRING                   15 /* GraphicString */
#define KESTA_ASN1_TYPE_VISIBLESTRING                   16 /* VisibleString */
#define KESTA_ASN1_TYPE_GENERALSTRING                   17 /* GeneralString */
#define KESTA_ASN1_TYPE_UNIVERSALSTRING                 18 /* UniversalString */
#define KESTA_ASN1_TYPE_BMPSTRING                       19 /* BMPString */
#define KESTA_ASN1_TYPE_TIME                            20 /* Time */
#define KESTA_ASN1_TYPE_UTCTIME                         21 /* UTCTime */
#define KESTA_ASN1_TYPE_GENTIME                         22 /* GeneralizedTime */
#define KESTA_ASN1_TYPE_ANY                             23 /* ANY */
#define KESTA_ASN1_TYPE_SEQUENCEOF_ANY                  24 /* SEQUENCE OF ANY */
#define KESTA_ASN1_TYPE_SEQUENCEOF_ANY_NONEMPTY         25 /* SEQUENCE SIZE (1..MAX) OF ANY */
#define KESTA_ASN1_TYPE_SETOF_ANY                       26 /* SET OF ANY */
#define KESTA_ASN1_TYPE_SETOF_ANY_NONEMPTY              27 /* SET SIZE (1..MAX) OF ANY */
#define KESTA_ASN1_TYPE_X500CONTEXT                     28 /* Context */
#define KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL             29 /* AttributeTypeAndDistinguishedValue */
#define KESTA_ASN1_TYPE_PKIXATTRTYPEVAL                 30 /* AttributeTypeAndValue */
#define KESTA_ASN1_TYPE_X500RDN                         31 /* RelativeDistinguishedName */
#define KESTA_ASN1_TYPE_X500NAME                        32 /* Name */
#define KESTA_ASN1_TYPE_X509ALGOID                      33 /* AlgorithmIdentifier */
#define KESTA_ASN1_TYPE_X509VALIDITY                    34 /* Validity */
#define KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO              35 /* SubjectPublicKeyInfo */
#define KESTA_ASN1_TYPE_X509EXTENSION                   36 /* Extension */
#define KESTA_ASN1_TYPE_X509EXTENSIONS                  37 /* Extensions */
#define KESTA_ASN1_TYPE_X509TBSCERTIFICATE              38 /* TBSCertificate */
#define KESTA_ASN1_TYPE_X509PUBKEYCERT                  39 /* Certificate */
#define KESTA_ASN1_TYPE_X509TBSCERTLIST                 40 /* TBSCertList */
#define KESTA_ASN1_TYPE_X509CRL                         41 /* CertificateList */
#define KESTA_ASN1_TYPE_X500ATTRIBUTE                   42 /* Attribute (X.501) */
#define KESTA_ASN1_TYPE_PKCS10ATTRIBUTE                 43 /* Attribute (PKCS #10) */
#define KESTA_ASN1_TYPE_PKCS10ATTRIBUTES                44 /* Attributes */
#define KESTA_ASN1_TYPE_PKCS10CERTREQINFO               45 /* CertificationRequestInfo */
#define KESTA_ASN1_TYPE_PKCS10CERTREQ                   46 /* CertificationRequest */
#define KESTA_ASN1_TYPE_X500DIRSTRING                   47 /* DirectoryString */
#define KESTA_ASN1_TYPE_X500UUIDPAIR                    48 /* UUIDPair */
#define KESTA_ASN1_TYPE_X500POSTALADDRESS               49 /* PostalAddress */
#define KESTA_ASN1_TYPE_X500TELEXNUM                    50 /* TelexNumber */
#define KESTA_ASN1_TYPE_X500NAMEANDOPTUID               51 /* NameAndOptionalUID */
#define KESTA_ASN1_TYPE_PKCS9STRING                     52 /* PKCS #9 string */
#define KESTA_ASN1_TYPE_X500SMIMECAPABILITY             53 /* SMIMECapability */
#define KESTA_ASN1_TYPE_X500SMIMECAPABILITIES           54 /* SMIMECapabilities */
#define KESTA_ASN1_TYPE_X509CERTPAIR                    55 /* CertificatePair */
#define KESTA_ASN1_TYPE_RSAPUBKEY                       56 /* RSAPublicKey */
#define KESTA_ASN1_TYPE_PKCSDIGISTINFO                  57 /* DigestInfo */
#define KESTA_ASN1_TYPE_DSSSIGNVALUE                    58 /* Dss-Sig-Value */
#define KESTA_ASN1_TYPE_ECDSASIGNVALUE                  59 /* ECDSA-Sig-Value */
#define KESTA_ASN1_TYPE_DSSPARAM                        60 /* Dss-Parms */
#define KESTA_ASN1_TYPE_INSTANCEOFTYPEID                61 /* INSTANCE OF TYPE-IDENTIFIER */
#define KESTA_ASN1_TYPE_X509EDIPARTYNAME                62 /* EDIPartyName */
#define KESTA_ASN1_TYPE_X509GENERALNAME                 63 /* GeneralName */
#define KESTA_ASN1_TYPE_X509GENERALNAMES                64 /* GeneralNames */
#define KESTA_ASN1_TYPE_X509AKID                        65 /* AuthorityKeyIdentifier */
#define KESTA_ASN1_TYPE_X509EXTKEYUSAGE                 66 /* ExtKeyUsageSyntax */
#define KESTA_ASN1_TYPE_X509PRIVKEYPERIOD               67 /* PrivateKeyUsagePeriod */
#define KESTA_ASN1_TYPE_X509POLQUALIFIERINFO            68 /* PolicyQualifierInfo */
#define KESTA_ASN1_TYPE_X509POLICYINFO                  69 /* PolicyInformation */
#define KESTA_ASN1_TYPE_X509CERTPOLICIES                70 /* CertificatePolicies */
#define KESTA_ASN1_TYPE_PKIXDISPLAYTEXT                 71 /* DisplayText */
#define KESTA_ASN1_TYPE_PKIXNOTICEREF                   72 /* NoticeReference */
#define KESTA_ASN1_TYPE_PKIXUSERNOTICE                  73 /* UserNotice */
#define KESTA_ASN1_TYPE_X509POLICYMAPPINGS              74 /* PolicyMappings */
#define KESTA_ASN1_TYPE_X509SUBJDIRATTRS                75 /* SubjectDirectoryAttributes */
#define KESTA_ASN1_TYPE_X509BASICCONSTRAINTS            76 /* BasicConstraints */
#define KESTA_ASN1_TYPE_X509GENSUBTREE                  77 /* GeneralSubtree */
#define KESTA_ASN1_TYPE_X509GENSUBTREES                 78 /* GeneralSubtrees */
#define KESTA_ASN1_TYPE_X509NAMEFORMS                   79 /* NameForms */
#define KESTA_ASN1_TYPE_X509NAMECONS                    80 /* NameConstraintsSyntax (X.509) */
#define KESTA_ASN1_TYPE_PKIXNAMECONS                    81 /* NameConstraints */
#define KESTA_ASN1_TYPE_X509POLCONS                     82 /* PolicyConstraints */
#define KESTA_ASN1_TYPE_X509DISTPOINTNAME               83 /* DistributionPointName */
#define KESTA_ASN1_TYPE_X509DISTPOINT                   84 /* DistributionPoint */
#define KESTA_ASN1_TYPE_X509CRLDISTPOINTS               85 /* CRLDistributionPoints */
#define KESTA_ASN1_TYPE_PKIXACCESSDESP                  86 /* AccessDescription */
#define KESTA_ASN1_TYPE_PKIXINFOACCESS                  87 /* AuthorityInfoAccessSyntax */
#define KESTA_ASN1_TYPE_PKIXIDP                         88 /* IssuingDistributionPoint */
#define KESTA_ASN1_TYPE_X509AAIDP                       89 /* AAIssuingDistributionPoint */
#define KESTA_ASN1_TYPE_RELATIVE_OID                    90 /* RELATIVE-OID */
#define KESTA_ASN1_TYPE_OLDCERTTHUMBPRINTS              91 /* old certificate thumbprints */
#define KESTA_ASN1_TYPE_X509REVCERTINFO                 92 /* revoked certificate entry */
#define KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR           93 /* certificate-store private-key attribute */
#define KESTA_ASN1_TYPE_CERTSTORE_ATTR                  94 /* certificate-store attribute */
#define KESTA_ASN1_TYPE_CERTSTORE_ATTRLIST              95 /* certificate-store attribute list */
#define KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR          96 /* certificate-store entry */
#define KESTA_ASN1_TYPE_CERTSTORE                       97 /* certificate store */
#define KESTA_ASN1_TYPE_CERTSTORE_KEYID                 98 /* certificate-store key id */
#define KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY                 99 /* RSAPrivateKey */
#define KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS          100 /* RSAES-OAEP-params */
#define KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS          101 /* RSASSA-PSS-params */
#define KESTA_ASN1_TYPE_PKCS3DHPRARAM                  102 /* DHParameter */
#define KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO            103 /* PrivateKeyInfo */
#define KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO         104 /* EncryptedPrivateKeyInfo */
#define KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS              105 /* PBKDF2-params */
#define KESTA_ASN1_TYPE_PKCS5PBEPARAM                  106 /* PBEParameter */
#define KESTA_ASN1_TYPE_PKCS5PBES2PARAMS               107 /* PBES2-params */
#define KESTA_ASN1_TYPE_PKCS5PBMAC1PARAMS              108 /* PBMAC1-params */
#define KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER           109 /* RC2-CBC-Parameter */
#define KESTA_ASN1_TYPE_PKCS5RC5CBCPARAMETER           110 /* RC5-CBC-Parameters */
#define KESTA_ASN1_TYPE_PKCS7CONTENTINFO               111 /* ContentInfo */
#define KESTA_ASN1_TYPE_PKCS12MACDATA                  112 /* MacData */
#define KESTA_ASN1_TYPE_PKCS12PFX                      113 /* PFX */
#define KESTA_ASN1_TYPE_PKCS12AUTHSAFE                 114 /* AuthenticatedSafe */
#define KESTA_ASN1_TYPE_PKCS12SAFEBAG                  115 /* SafeBag */
#define KESTA_ASN1_TYPE_PKCS12SAFEBAGS                 116 /* SafeContents */
#define KESTA_ASN1_TYPE_PKCS12CERTBAG                  117 /* CertBag */
#define KESTA_ASN1_TYPE_PKCS12CRLBAG                   118 /* CRLBag */
#define KESTA_ASN1_TYPE_PKCS12SECRETBAG                119 /* SecretBag */
#define KESTA_ASN1_TYPE_PKCS12PBEPARAMS                120 /* pkcs-12PbeParams */
#define KESTA_ASN1_TYPE_PKCS7DIGESTEDDATA              121 /* DigestedData */
#define KESTA_ASN1_TYPE_CMSISSUERANDSN                 122 /* IssuerAndSerialNumber */
#define KESTA_ASN1_TYPE_CMSSIGNERID                    123 /* SignerIdentifier */
#define KESTA_ASN1_TYPE_CMSSIGNERINFO                  124 /* SignerInfo */
#define KESTA_ASN1_TYPE_CMSSIGNERINFOS                 125 /* SignerInfos */
#define KESTA_ASN1_TYPE_CMSDIGESTALGOS                 126 /* DigestAlgorithmIdentifiers */
#define KESTA_ASN1_TYPE_CMSOTHERCERTFORMAT             127 /* OtherCertificateFormat */
#define KESTA_ASN1_TYPE_CMSOTHERREVINFOFORMAT          128 /* OtherRevocationInfoFormat */
#define KESTA_ASN1_TYPE_CMSCERTCHOICE                  129 /* CertificateChoices */
#define KESTA_ASN1_TYPE_CMSREVINFOCHOICE               130 /* RevocationInfoChoice */
#define KESTA_ASN1_TYPE_CMSCERTSET                     131 /* CertificateSet */
#define KESTA_ASN1_TYPE_CMSREVINFOS                    132 /* RevocationInfoChoices */
#define KESTA_ASN1_TYPE_PKCS7SIGNEDDATA                133 /* SignedData (PKCS #7 form) */
#define KESTA_ASN1_TYPE_CMSSIGNEDDATA                  134 /* SignedData (CMS form) */
#define KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXTITEM    135 /* DN ValuesWithContext item */
#define KESTA_ASN1_TYPE_X500ATTRVALUESWITHCONTEXTITEM  136 /* attribute ValuesWithContext item */
#define KESTA_ASN1_TYPE_X509POLQUALIFIERINFOS          137 /* PolicyQualifierInfos */
#define KESTA_ASN1_TYPE_PKIXNOTICENUMBERS              138 /* noticeNumbers */
#define KESTA_ASN1_TYPE_X509POLICYMAPPING              139 /* PolicyMapping */
#define KESTA_ASN1_TYPE_X509REVCERTLIST                140 /* revokedCertificates */
#define KESTA_ASN1_TYPE_X500CONTEXTLIST                141 /* SET OF Context */
#define KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXT        142 /* DN valuesWithContext */
#define KESTA_ASN1_TYPE_X500ATTRVALUESWITHCONTEXT      143 /* attribute valuesWithContext */
#define KESTA_ASN1_TYPE_PKCS1OTHERPRIMEINFO            144 /* OtherPrimeInfo */
#define KESTA_ASN1_TYPE_PKCS1OTHERPRIMEINFOS           145 /* OtherPrimeInfos */
#define KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT          146 /* PBKDF2-params salt */
#define KESTA_ASN1_TYPE_CMSENCAPSULATEDCONTENTINFO     147 /* EncapsulatedContentInfo */
#define KESTA_ASN1_TYPE_CMSENCRYPTEDCONTENTINFO        148 /* EncryptedContentInfo */
#define KESTA_ASN1_TYPE_CMSENCRYPTEDDATA               149 /* EncryptedData */
#define KESTA_ASN1_TYPE_CMSORIGINATORINFO              150 /* OriginatorInfo */
#define KESTA_ASN1_TYPE_CMSKEYTRANSRECIPIENTINFO       151 /* KeyTransRecipientInfo */
#define KESTA_ASN1_TYPE_CMSORGIDORKEY                  152 /* OriginatorIdentifierOrKey */
#define KESTA_ASN1_TYPE_CMSOTHERKEYATTR                153 /* OtherKeyAttribute */
#define KESTA_ASN1_TYPE_CMSRECIPIENTKEYID              154 /* RecipientKeyIdentifier */
#define KESTA_ASN1_TYPE_CMSKEYAGREERECIPIENTID         155 /* KeyAgreeRecipientIdentifier */
#define KESTA_ASN1_TYPE_CMSRECIPIENTENCKEY             156 /* RecipientEncryptedKey */
#define KESTA_ASN1_TYPE_CMSRECIPIENTENCKEYS            157 /* RecipientEncryptedKeys */
#define KESTA_ASN1_TYPE_CMSKEYAGREERECIPIENTINFO       158 /* KeyAgreeRecipientInfo */
#define KESTA_ASN1_TYPE_CMSKEKRECIPIENTINFO            159 /* KEKRecipientInfo */
#define KESTA_ASN1_TYPE_CMSPWDRECIPIENTINFO            160 /* PasswordRecipientInfo */
#define KESTA_ASN1_TYPE_CMSOTHERRECIPIENTINFO          161 /* OtherRecipientInfo */
#define KESTA_ASN1_TYPE_CMSRECIPIENTINFO               162 /* RecipientInfo */
#define KESTA_ASN1_TYPE_CMSRECIPIENTINFOS              163 /* RecipientInfos */
#define KESTA_ASN1_TYPE_CMSENVELOPEDDATA               164 /* EnvelopedData */
#define KESTA_ASN1_TYPE_CMSAUTHDATA                    165 /* AuthenticatedData */
#define KESTA_ASN1_TYPE_DHKEYSPECINFO                  166 /* KeySpecificInfo */
#define KESTA_ASN1_TYPE_DHOTHERINFO                    167 /* OtherInfo */
#define KESTA_ASN1_TYPE_OCSP_CERTID                    168 /* CertID */
#define KESTA_ASN1_TYPE_OCSP_REQUEST                   169 /* Request */
#define KESTA_ASN1_TYPE_OCSP_REQUESTLIST               170 /* requestList */
#define KESTA_ASN1_TYPE_OCSP_TBSREQUEST                171 /* TBSRequest */
#define KESTA_ASN1_TYPE_OCSP_SIGNATURE                 172 /* Signature (OCSP) */
#define KESTA_ASN1_TYPE_OCSP_OCSPREQUEST               173 /* OCSPRequest */
#define KESTA_ASN1_TYPE_OCSP_RESPONSEBYTES             174 /* ResponseBytes */
#define KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE              175 /* OCSPResponse */
#define KESTA_ASN1_TYPE_OCSP_RESPONDERID               176 /* ResponderID */
#define KESTA_ASN1_TYPE_OCSP_REVOKEDINFO               177 /* RevokedInfo */
#define KESTA_ASN1_TYPE_OCSP_CERTSTATUS                178 /* CertStatus */
#define KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE            179 /* SingleResponse */
#define KESTA_ASN1_TYPE_OCSP_RESPONSES                 180 /* responses */
#define KESTA_ASN1_TYPE_OCSP_RESPONSEDATA              181 /* ResponseData */
#define KESTA_ASN1_TYPE_OCSP_BASICOCSPRESPONSE         182 /* BasicOCSPResponse */
#define KESTA_ASN1_TYPE_OCSP_CRLID                     183 /* CrlID */
#define KESTA_ASN1_TYPE_OCSP_SERVICELOCATOR            184 /* ServiceLocator */
#define KESTA_ASN1_TYPE_OCSP_PREFSIGALGS               185 /* PreferredSignatureAlgorithms */
#define KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT             186 /* MessageImprint */
#define KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ               187 /* TimeStampReq */
#define KESTA_ASN1_TYPE_PKIFREETEXT                    188 /* PKIFreeText */
#define KESTA_ASN1_TYPE_TSP_PKISTATUSINFO              189 /* PKIStatusInfo */
#define KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP              190 /* TimeStampResp */
#define KESTA_ASN1_TYPE_TSP_ACCURACY                   191 /* Accuracy */
#define KESTA_ASN1_TYPE_TSP_TSTINFO                    192 /* TSTInfo */
#define KESTA_ASN1_TYPE_ESS_ISSUERSERIAL               193 /* IssuerSerial */
#define KESTA_ASN1_TYPE_ESS_CERTID                     194 /* ESSCertID */
#define KESTA_ASN1_TYPE_ESS_CERTIDV2                   195 /* ESSCertIDv2 */
#define KESTA_ASN1_TYPE_ESS_CERTIDS                    196 /* ESSCertIDs */
#define KESTA_ASN1_TYPE_ESS_CERTIDV2S                  197 /* ESSCertIDv2s */
#define KESTA_ASN1_TYPE_ESS_POLICIES                   198 /* SEQUENCE OF PolicyInformation */
#define KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE         199 /* SigningCertificate */
#define KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2       200 /* SigningCertificateV2 */
#define KESTA_ASN1_TYPE_ECPKPARAMETERS                 201 /* EcpkParameters */
#define KESTA_ASN1_TYPE_ECPRIVATEKEY                   202 /* ECPrivateKey */
#define KESTA_ASN1_TYPE_SM2CIPHER                      203 /* SM2Cipher */
#define KESTA_ASN1_TYPE_SM2ENVELOPEDKEY                204 /* SM2EnvelopedKey */
#define KESTA_ASN1_TYPE_RSAENVELOPEDKEYPAIR            205 /* RSAEnvelopedKeyPair */
#define KESTA_ASN1_TYPE_INNERENVELOPEDKEYPAIR          206 /* InnerEnvelopedKeyPair */
#define KESTA_ASN1_TYPE_ENVELOPEDKEYPAIR               207 /* EnvelopedKeyPair */

#define KESTA_ASN1_TYPE_COUNT 208 /* type numbers are 0 .. KESTA_ASN1_TYPE_COUNT - 1 */

/* Tag classes, already in the top two bits of the first identifier octet. */
#define KESTA_ASN1_CLASS_UNIVERSAL   0x00
#define KESTA_ASN1_CLASS_APPLICATION 0x40
#define KESTA_ASN1_CLASS_CONTEXT     0x80
#define KESTA_ASN1_CLASS_PRIVATE     0xC0

/* Forms. */
#define KESTA_ASN1_FORM_CONSTRUCTED  0
#define KESTA_ASN1_FORM_PRIMITIVE    1
#define KESTA_ASN1_FORM_EITHER      (-1) /* primitive or constructed as the value decides */

/* Length results. */
#define KESTA_ASN1_LENGTH_INDEFINITE (-1)
#define KESTA_ASN1_LENGTH_ERROR      (-2)

/* Decoding nests at most this many levels (constructed values inside each other). */
#define KESTA_ASN1_MAX_DEPTH 64

/* === Error codes ====================================================== */

/* The library's codes lie in 0x10200 .. 0x103D4. Every type owns an encode
 * code (its descriptor's error_code) and the decode code error_code + 1;
 * kesta_igetAsn1Error words every code. The codes below name conditions of
 * the codec itself; KESTA_UTIL's general codes (KESTA_ERR_*) report argument
 * and memory failures. */
typedef int32_t kesta_asn1_errcode;

#define KESTA_ASN1_ERR_FIRST               0x10200
#define KESTA_ASN1_ERR_LAST                0x103D4

#define KESTA_ASN1_ERR_INVALID_TAGCLASS    0x10200 /* "Invalid tagclass" */
#define KESTA_ASN1_ERR_BAD_TAGNUMBER       0x10201 /* "Bad tagnumber" */
#define KESTA_ASN1_ERR_TAGNUMBER_TOO_LARGE 0x10202 /* "tagnumber too large,unsupport" */
#define KESTA_ASN1_ERR_BAD_LENGTH          0x10203 /* "Bad length" */
#define KESTA_ASN1_ERR_LENGTH_TOO_LARGE    0x10204 /* "length too large,unsupport" */
#define KESTA_ASN1_ERR_DECODE_EOC          0x10205 /* "decode end of contents fail" */
#define KESTA_ASN1_ERR_NEED_DEFINITE       0x10206 /* "length encode must be definite form" */
#define KESTA_ASN1_ERR_BAD_UNUSED_BITS     0x10207 /* "bad unused bits in bitstring" */
#define KESTA_ASN1_ERR_BAD_TIME_TYPE       0x10208 /* "bad time type" */
#define KESTA_ASN1_ERR_EOC_IN_LIST         0x10209 /* "eoc is bad encode" */
#define KESTA_ASN1_ERR_INCORRECT_ITEM      0x1020A /* "incorrect item" */
#define KESTA_ASN1_ERR_INCORRECT_LENGTH    0x1020B /* "incorrect length" */
#define KESTA_ASN1_ERR_INCORRECT_SIZE      0x1020C /* "incorrect size or size of" */
#define KESTA_ASN1_ERR_PC_BIT              0x1026A /* "p/c bit error" */
#define KESTA_ASN1_ERR_UNSUPPORTED_TYPE    0x1026B /* "unsupport type" */
#define KESTA_ASN1_ERR_UNSUPPORTED_ENCODE  0x1026C /* "unsupport encode" */
#define KESTA_ASN1_ERR_UNSUPPORTED_DECODE  0x1026D /* "unsupport decode" */
#define KESTA_ASN1_ERR_TOO_DEEP            0x1026E /* "nesting too deep" */
#define KESTA_ASN1_ERR_BYTES_LEFT          0x1027F /* "there is some bytes not decode" */
#define KESTA_ASN1_ERR_BAD_INTEGER         0x102E3 /* "bad integer/enum encode value" */
#define KESTA_ASN1_ERR_ENCODE_IDENTIFIER   0x102E4 /* "encode identifier octet fail" */
#define KESTA_ASN1_ERR_DECODE_IDENTIFIER   0x102E5 /* "decode identifier octet fail" */
#define KESTA_ASN1_ERR_ENCODE_LENGTH       0x102E6 /* "encode length octet fail" */
#define KESTA_ASN1_ERR_DECODE_LENGTH       0x102E7 /* "decode length octet fail" */
#define KESTA_ASN1_ERR_ENCODE_EOC_OCTETS   0x102E8 /* "encode end of content octet fail" */
#define KESTA_ASN1_ERR_DECODE_EOC_OCTETS   0x102E9 /* "decode end of content octet fail" */
#define KESTA_ASN1_ERR_CALC_LENGTH         0x102EA /* "cal length fail" */
#define KESTA_ASN1_ERR_OID_FORMAT          0x102EB /* "oid format error" */
#define KESTA_ASN1_ERR_UTCTIME_FORMAT      0x102EC /* "utctime format error" */
#define KESTA_ASN1_ERR_GENTIME_FORMAT      0x102ED /* "gentime format error" */
#define KESTA_ASN1_ERR_EOC_NOT_VALUE       0x102F2 /* "eoc not a valid object" */

/* The message of a KESTA_ASN1 code (static text); "" for a code the library
 * does not define. */
KESTA_EXPORT const char *kesta_igetAsn1Error(int32_t code);

/* === Type descriptors and the generic codec ============================ */

/* Operations of a type. Each takes the value untyped; encoders may move the
 * read position of streams the value holds, so values are not const. */
typedef void (*kesta_asn1_free_fn)(void *value);
/* Length of the content octets (content_length) or of the whole encoding
 * (length): a byte count, -1 indefinite, -2 error. */
typedef int32_t (*kesta_asn1_length_fn)(void *value);
/* Writes the content octets only; with content_length -1 it also writes the
 * closing 00 00. */
typedef int (*kesta_asn1_encode_content_fn)(kesta_stream *stream, void *value,
                                            int32_t content_length, int32_t *written,
                                            kesta_err_ctx *ctx);
/* Reads the content octets after the caller read identifier and length;
 * primitive is the form read, content_length -1 for the indefinite form. */
typedef int (*kesta_asn1_decode_content_fn)(kesta_stream *stream, void **value, int primitive,
                                            int32_t content_length, int32_t *read,
                                            kesta_err_ctx *ctx);
/* Writes or reads the whole encoding (identifier, length, content). */
typedef int (*kesta_asn1_encode_fn)(kesta_stream *stream, void *value, int32_t *written,
                                    kesta_err_ctx *ctx);
typedef int (*kesta_asn1_decode_fn)(kesta_stream *stream, void **value, int32_t *read,
                                    kesta_err_ctx *ctx);

typedef struct kesta_asn1_type_ops {
    kesta_asn1_free_fn free;
    kesta_asn1_length_fn content_length;
    kesta_asn1_length_fn length;                 /* NULL: the generic length */
    kesta_asn1_encode_content_fn encode_content;
    kesta_asn1_decode_content_fn decode_content;
    kesta_asn1_encode_fn encode;                 /* only for types of their own coding */
    kesta_asn1_decode_fn decode;                 /* only for types of their own coding */
    /* Types without an identifier of their own (CHOICE types): 1 when an
     * encoding of the type may begin with this identifier. NULL: the
     * descriptor's universal tag decides, or, without one, any identifier. */
    int (*accepts)(int tag_class, int primitive, int32_t tag);
} kesta_asn1_type_ops;

/* One row of the constant type table. An operation that is NULL (or a NULL
 * ops pointer) is refused: encoding with KESTA_ASN1_ERR_UNSUPPORTED_ENCODE,
 * decoding with KESTA_ASN1_ERR_UNSUPPORTED_DECODE, lengths with -2, free
 * does nothing. */
typedef struct kesta_asn1_type_descriptor {
    const kesta_asn1_type_ops *ops;
    int32_t form;       /* KESTA_ASN1_FORM_* */
    int32_t tag;        /* universal tag number; 0 for types without an identifier of their own */
    int32_t own_coding; /* 1: ops->encode and ops->decode write and read the identifier;
                           0: the generic TLV writer and reader with form, tag, class universal */
    int32_t error_code; /* encode failures; decode failures use error_code + 1 */
} kesta_asn1_type_descriptor;

/* Releases a value and everything it owns; NULL or an unknown type does nothing. */
KESTA_EXPORT void kesta_asn1_value_free(kesta_asn1_type type, void *value);
/* Length of the content octets, or of the whole encoding; -1 indefinite, -2 error. */
KESTA_EXPORT int32_t kesta_asn1_content_length(kesta_asn1_type type, void *value);
KESTA_EXPORT int32_t kesta_asn1_length(kesta_asn1_type type, void *value);
/* Writes the whole encoding of a value. */
KESTA_EXPORT int kesta_asn1_encode(kesta_stream *stream, kesta_asn1_type type, void *value,
                                   int32_t *written, kesta_err_ctx *ctx);
/* Reads exactly one value; bytes after it stay in the stream. The new value
 * belongs to the caller. */
KESTA_EXPORT int kesta_asn1_decode(kesta_stream *stream, kesta_asn1_type type, void **value,
                                   int32_t *read, kesta_err_ctx *ctx);
/* The type's content operations, for IMPLICIT-tagged values whose identifier
 * the caller writes or has read. */
KESTA_EXPORT int kesta_asn1_encode_content(kesta_stream *stream, kesta_asn1_type type, void *value,
                                           int32_t content_length, int32_t *written,
                                           kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_decode_content(kesta_stream *stream, kesta_asn1_type type,
                                           void **value, int primitive, int32_t content_length,
                                           int32_t *read, kesta_err_ctx *ctx);
/* Push the type's encode code (error_code) or decode code (error_code + 1)
 * with its message; KESTA_ASN1_ERR_UNSUPPORTED_TYPE for an unknown type. */
KESTA_EXPORT void kesta_asn1_encode_puterr(kesta_err_ctx *ctx, kesta_asn1_type type,
                                           const char *module, int line);
KESTA_EXPORT void kesta_asn1_decode_puterr(kesta_err_ctx *ctx, kesta_asn1_type type,
                                           const char *module, int line);
/* A deep copy (encoded and decoded again), or NULL. */
KESTA_EXPORT void *kesta_asn1_dupobject(kesta_asn1_type type, void *value, kesta_err_ctx *ctx);

/* Generic TLV writer, reader and length for tagged members: identifier
 * (tag_class, form, tag), length octets, content by the given functions.
 * A form of -1 writes primitive for a definite and constructed for an
 * indefinite content length, and reads either. */
KESTA_EXPORT int kesta_asn1_encode_tlv(kesta_stream *stream, kesta_asn1_encode_content_fn encode_content,
                                       kesta_asn1_length_fn content_length, void *value,
                                       int tag_class, int form, int32_t tag, int32_t *written,
                                       kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_decode_tlv(kesta_stream *stream, kesta_asn1_decode_content_fn decode_content,
                                       void **value, int tag_class, int form, int32_t tag,
                                       int32_t *read, kesta_err_ctx *ctx);
KESTA_EXPORT int32_t kesta_asn1_tlv_length(kesta_asn1_length_fn content_length, int32_t tag,
                                           void *value);

/* === Identifier and length octets, end-of-contents, memory coding ======= */

/* The library banner (static text). */
KESTA_EXPORT const char *kesta_asn1_version(void);

/* Number of identifier octets for a tag number (-2 when negative), of length
 * octets for a length (1 for -1; -2 below -1). */
KESTA_EXPORT int32_t kesta_asn1_identifier_length(int32_t tag);
KESTA_EXPORT int32_t kesta_asn1_length_length(int32_t length);

/* primitive: nonzero writes the primitive form. */
KESTA_EXPORT int kesta_asn1_encode_identifier(kesta_stream *stream, int tag_class, int primitive,
                                              int32_t tag, int32_t *written, kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_decode_identifier(kesta_stream *stream, int *tag_class, int *primitive,
                                              int32_t *tag, int32_t *read, kesta_err_ctx *ctx);
/* length -1 writes the indefinite form 0x80. */
KESTA_EXPORT int kesta_asn1_encode_length(kesta_stream *stream, int32_t length, int32_t *written,
                                          kesta_err_ctx *ctx);
/* *length is -1 for the indefinite form. */
KESTA_EXPORT int kesta_asn1_decode_length(kesta_stream *stream, int32_t *length, int32_t *read,
                                          kesta_err_ctx *ctx);
/* After an identifier octet 00: reads the length octet, which must be 00. */
KESTA_EXPORT int kesta_asn1_decode_eoc_length(kesta_stream *stream, int32_t *read, kesta_err_ctx *ctx);
/* The same readers; every octet read is also written to copy when it is not NULL. */
KESTA_EXPORT int kesta_asn1_read_identifier(kesta_stream *stream, int *tag_class, int *primitive,
                                            int32_t *tag, int32_t *read, kesta_stream *copy,
                                            kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_read_length(kesta_stream *stream, int32_t *length, int32_t *read,
                                        kesta_stream *copy, kesta_err_ctx *ctx);

/* The whole encoding in a new blob (kesta_data_blob_free), or NULL. */
KESTA_EXPORT kesta_data_blob *kesta_asn1_mem_encode(kesta_asn1_type type, void *value);
/* Decodes one value from the caller's bytes; the number of bytes it took, or -1. */
KESTA_EXPORT int32_t kesta_asn1_mem_decode(const unsigned char *bytes, int32_t length,
                                           kesta_asn1_type type, void **value);

/* === Lists: SEQUENCE OF and SET OF ====================================== */

/* A growable list of value pointers; it owns its elements but does not
 * record their type. */
typedef struct kesta_asn1_list kesta_asn1_list;

KESTA_EXPORT kesta_asn1_list *kesta_asn1_list_new(void);
/* Appends; on failure (0) the value stays the caller's. */
KESTA_EXPORT int kesta_asn1_list_put(kesta_asn1_list *list, void *value);
/* The element at index, borrowed. */
KESTA_EXPORT int kesta_asn1_list_get(const kesta_asn1_list *list, int32_t index, void **value);
KESTA_EXPORT int32_t kesta_asn1_list_getsize(const kesta_asn1_list *list);
/* Frees every element with its type, then the list. Element type
 * KESTA_ASN1_TYPE_NULL releases the list alone and leaves the elements. */
KESTA_EXPORT void kesta_asn1_list_free(kesta_asn1_list *list, kesta_asn1_type element_type);
KESTA_EXPORT void kesta_asn1_list_free_ex(kesta_asn1_list *list, kesta_free_fn free_element);

/* Content helpers of every SEQUENCE OF / SET OF: the sum of the elements'
 * whole lengths (or, _tagged, of IMPLICIT [tag] elements); 0 for an empty
 * list, -2 for NULL, the first -1 or -2 an element gives. */
KESTA_EXPORT int32_t kesta_asn1_list_content_length(kesta_asn1_list *list,
                                                    kesta_asn1_type element_type);
KESTA_EXPORT int32_t kesta_asn1_list_content_length_ex(kesta_asn1_list *list,
                                                       kesta_asn1_length_fn element_length);
KESTA_EXPORT int32_t kesta_asn1_list_content_length_tagged(kesta_asn1_list *list,
                                                           kesta_asn1_length_fn element_content_length,
                                                           int32_t tag);
/* Write the elements whole, in list order (no sorting). */
KESTA_EXPORT int kesta_asn1_list_encode_content(kesta_stream *stream, kesta_asn1_list *list,
                                                kesta_asn1_type element_type, int32_t content_length,
                                                int32_t *written, kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_list_encode_content_ex(kesta_stream *stream, kesta_asn1_list *list,
                                                   kesta_asn1_encode_fn encode_element,
                                                   int32_t content_length, int32_t *written,
                                                   int32_t error_code, kesta_err_ctx *ctx);
/* Read the content of a SEQUENCE OF / SET OF whose elements carry the
 * identifier (element_class, element_form, element_tag). */
KESTA_EXPORT int kesta_asn1_list_decode_content(kesta_stream *stream, kesta_asn1_list **list,
                                                kesta_asn1_type element_type, int primitive,
                                                int32_t content_length, int element_class,
                                                int element_form, int32_t element_tag,
                                                int32_t *read, kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_list_decode_content_ex(kesta_stream *stream, kesta_asn1_list **list,
                                                   kesta_asn1_decode_content_fn decode_element,
                                                   kesta_free_fn free_element, int primitive,
                                                   int32_t content_length, int element_class,
                                                   int element_form, int32_t element_tag,
                                                   int32_t *read, int32_t error_code,
                                                   kesta_err_ctx *ctx);
/* Reorder into DER SET OF order (by the elements' encodings). 1 or 0; on 0
 * the list is unchanged. */
KESTA_EXPORT int kesta_asn1_list_sort(kesta_asn1_list *list, kesta_asn1_type element_type);
KESTA_EXPORT int kesta_asn1_list_sort_ex(kesta_asn1_list *list, kesta_asn1_encode_fn encode_element);

/* === ANY ============================================================== */

/* One complete TLV of any class, form and tag, kept exactly as read
 * (indefinite forms included), or an end-of-contents marker. */
typedef struct kesta_asn1_any kesta_asn1_any;

/* A new ANY owning a copy of count content bytes; with content_length -1
 * the bytes must end with 00 00. NULL on bad arguments. */
KESTA_EXPORT kesta_asn1_any *kesta_asn1_any_new(int tag_class, int primitive, int32_t tag,
                                                int32_t content_length,
                                                const unsigned char *content, int32_t count);
KESTA_EXPORT int kesta_asn1_any_isprimitive(const kesta_asn1_any *any, int *primitive);
KESTA_EXPORT int kesta_asn1_any_gettagnumber(const kesta_asn1_any *any, int32_t *tag);
KESTA_EXPORT int kesta_asn1_any_gettypeclass(const kesta_asn1_any *any, int *tag_class);
/* -1 indefinite, -2 for NULL. */
KESTA_EXPORT int32_t kesta_asn1_any_getcontentlength(const kesta_asn1_any *any);
KESTA_EXPORT int kesta_asn1_any_iseoc(const kesta_asn1_any *any);
/* Reads up to size content octets: mode 1 from the first one, mode 2 on
 * from where the previous call stopped. */
KESTA_EXPORT int kesta_asn1_any_getcontent(kesta_asn1_any *any, int mode, unsigned char *buffer,
                                           int32_t size, int32_t *count, kesta_err_ctx *ctx);
/* The content octets are one whole value of the type (EXPLICIT tag). */
KESTA_EXPORT int kesta_asn1_any_getobject(kesta_asn1_any *any, kesta_asn1_type type, void **value,
                                          kesta_err_ctx *ctx);
/* The ANY as a whole is a value of the type. */
KESTA_EXPORT int kesta_asn1_any_toobject(kesta_asn1_any *any, kesta_asn1_type type, void **value,
                                         kesta_err_ctx *ctx);
/* The content octets are the content of a value of the type (IMPLICIT tag). */
KESTA_EXPORT int kesta_asn1_any_contenttoobject(kesta_asn1_any *any, kesta_asn1_type type,
                                                void **value, kesta_err_ctx *ctx);
/* A new ANY holding the value's encoding, or NULL. */
KESTA_EXPORT kesta_asn1_any *kesta_asn1_objecttoany(kesta_asn1_type type, void *value);
/* Reads one TLV as an ANY whose content octets go to the caller's content
 * stream, which stays the caller's. */
KESTA_EXPORT int kesta_asn1_decode_any_ex(kesta_stream *stream, kesta_stream *content,
                                          kesta_asn1_any **any, int32_t *read, kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_any_read(kesta_stream *stream, kesta_stream *content,
                                     kesta_asn1_any **any, int32_t *read, kesta_err_ctx *ctx);
/* Reads one TLV and hands back its octets as read (kesta_free). */
KESTA_EXPORT int kesta_asn1_decode_rawtlv(kesta_stream *stream, unsigned char **bytes,
                                          int32_t *length, kesta_err_ctx *ctx);

/* === BOOLEAN, INTEGER, ENUMERATED, NULL ================================ */

typedef struct kesta_asn1_boolean kesta_asn1_boolean;
/* INTEGER and ENUMERATED values share one record. */
typedef struct kesta_asn1_integer kesta_asn1_integer;

KESTA_EXPORT kesta_asn1_boolean *kesta_asn1_boolean_true(void);
KESTA_EXPORT kesta_asn1_boolean *kesta_asn1_boolean_false(void);
/* 1 for any nonzero word; 0 for FALSE and NULL. */
KESTA_EXPORT int kesta_asn1_boolean_istrue(const kesta_asn1_boolean *value);
/* The stored word (0xFF TRUE, 0 FALSE). */
KESTA_EXPORT int kesta_asn1_boolean_getvalue(const kesta_asn1_boolean *value, int32_t *word);

KESTA_EXPORT kesta_asn1_integer *kesta_asn1_integer_value(int32_t number);
KESTA_EXPORT kesta_asn1_integer *kesta_asn1_enum_value(int32_t number);
/* From big-endian two's-complement octets (redundant leading octets dropped). */
KESTA_EXPORT kesta_asn1_integer *kesta_asn1_integer_new(const unsigned char *octets, int32_t count);
/* From big-endian magnitude octets: a non-negative value. */
KESTA_EXPORT kesta_asn1_integer *kesta_asn1_unsigned_integer_new(const unsigned char *octets,
                                                                int32_t count);
KESTA_EXPORT kesta_asn1_integer *kesta_asn1_integer_newbigint(const kesta_biginteger *number);
/* Number of content octets; -2 for NULL. */
KESTA_EXPORT int32_t kesta_asn1_integer_getlength(const kesta_asn1_integer *value);
/* Copies the content octets into buffer (kesta_asn1_integer_getlength bytes). */
KESTA_EXPORT int kesta_asn1_integer_get(const kesta_asn1_integer *value, unsigned char *buffer);
/* The value as a 32-bit number (-2^31 + 1 .. 2^31 - 1); 0 when it does not fit. */
KESTA_EXPORT int kesta_asn1_integer_getlong(const kesta_asn1_integer *value, int32_t *number);
KESTA_EXPORT int kesta_asn1_enum_getlong(const kesta_asn1_integer *value, int32_t *number);
/* A new copy of the value's big integer (kesta_biginteger_free), or NULL. */
KESTA_EXPORT kesta_biginteger *kesta_asn1_integer_getbigintger(const kesta_asn1_integer *value);
/* 1 when both hold the same octets or both are NULL. */
KESTA_EXPORT int kesta_asn1_integer_equals(const kesta_asn1_integer *a, const kesta_asn1_integer *b);
/* -1, 0, 1 by encoding: NULL first, then shorter first, then octet by octet. */
KESTA_EXPORT int kesta_asn1_integer_encodecmp(const kesta_asn1_integer *a, const kesta_asn1_integer *b);

/* === OBJECT IDENTIFIER and RELATIVE-OID ================================ */

/* Both types share one record: content octets and dotted text. */
typedef struct kesta_asn1_oid kesta_asn1_oid;

/* From dotted text (blanks also separate arcs); NULL for a malformed text. */
KESTA_EXPORT kesta_asn1_oid *kesta_asn1_oid_new(const char *text);
KESTA_EXPORT kesta_asn1_oid *kesta_asn1_relative_oid_new(const char *text);
/* The dotted text (borrowed), or NULL. */
KESTA_EXPORT const char *kesta_asn1_oid_getstring(const kesta_asn1_oid *oid);
KESTA_EXPORT const char *kesta_asn1_relative_oid_getstring(const kesta_asn1_oid *oid);

/* === BIT STRING ========================================================= */

/* The bits as octets in a stream (bit 0 is the top bit of the first octet)
 * and the count of unused low-order bits of the last octet. A value whose
 * stream cannot tell its size is written in the constructed form. */
typedef struct kesta_asn1_bitstring kesta_asn1_bitstring;

/* A copy of count octets with the unused bits (0-7) of the last one cleared;
 * NULL for a negative count, unused above 7, NULL bytes with count > 0, or
 * unused > 0 without octets. */
KESTA_EXPORT kesta_asn1_bitstring *kesta_asn1_bitstring_new(int32_t unused, const unsigned char *bytes,
                                                            int32_t count);
/* Exactly the listed bits set, the last octet ending with the highest one
 * (DER named bits); NULL array or count 0 gives the empty value. */
KESTA_EXPORT kesta_asn1_bitstring *kesta_asn1_bitstring_newbits(const int32_t *bits, int32_t count);
KESTA_EXPORT kesta_asn1_bitstring *kesta_asn1_bitstring_newbitset(const kesta_bitset *set);
/* Octet count (without the unused-bits octet); -1 unknown, -2 error. */
KESTA_EXPORT int32_t kesta_asn1_bitstring_getlength(const kesta_asn1_bitstring *value);
KESTA_EXPORT int kesta_asn1_bitstring_getunusedbits(const kesta_asn1_bitstring *value, int32_t *unused);
/* Copies every octet (getlength of them) into buffer. */
KESTA_EXPORT int kesta_asn1_bitstring_getall(kesta_asn1_bitstring *value, unsigned char *buffer);
/* Streamed read: mode 1 from the first octet, mode 2 on from the last read. */
KESTA_EXPORT int kesta_asn1_bitstring_get(kesta_asn1_bitstring *value, int mode, unsigned char *buffer,
                                          int32_t size, int32_t *count, kesta_err_ctx *ctx);
/* 1 when bit n is set; 0 when clear, outside the used bits or unreadable. */
KESTA_EXPORT int kesta_asn1_bitstring_getbit(kesta_asn1_bitstring *value, int32_t n);
/* A new bit set (kesta_bitset_free), or NULL. */
KESTA_EXPORT kesta_bitset *kesta_asn1_bitstring_getbitset(kesta_asn1_bitstring *value);
/* The octets are exactly one encoded value of the type. */
KESTA_EXPORT int kesta_asn1_bitstring_getobject(kesta_asn1_bitstring *value, kesta_asn1_type type,
                                                void **out, kesta_err_ctx *ctx);
/* Read one BIT STRING (or, _content_ex, its content after a header the caller
 * read) and append its octets to the caller's out stream, which the new value
 * refers to without owning it. length -1: indefinite. */
KESTA_EXPORT int kesta_asn1_decode_bitstring_ex(kesta_stream *in, kesta_stream *out,
                                                kesta_asn1_bitstring **value, int32_t *read,
                                                kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_decode_bitstring_content_ex(kesta_stream *in, kesta_stream *out,
                                                        kesta_asn1_bitstring **value, int primitive,
                                                        int32_t length, int32_t *read,
                                                        kesta_err_ctx *ctx);

/* === OCTET STRING and character strings ================================= */

/* One value form for OCTET STRING and every character string type (the type
 * number given to the codec selects the tag; no repertoire is checked). A
 * value over a stream that cannot tell its size, or over a non-memory stream
 * of KESTA_ASN1_SEGMENT_THRESHOLD octets or more, is written constructed
 * with indefinite length in segments of 8192 octets. */
typedef struct kesta_asn1_octetstring kesta_asn1_octetstring;
typedef kesta_asn1_octetstring kesta_asn1_string;

#define KESTA_ASN1_SEGMENT_THRESHOLD 0x500000

/* A copy of count octets (count 0: the empty value, bytes may be NULL). */
KESTA_EXPORT kesta_asn1_octetstring *kesta_asn1_octetstring_new(const unsigned char *bytes, int32_t count);
KESTA_EXPORT kesta_asn1_string *kesta_asn1_string_new(const unsigned char *bytes, int32_t count);
/* A value reading the caller's stream, which must outlive it and is not freed with it. */
KESTA_EXPORT kesta_asn1_octetstring *kesta_asn1_octetstring_newstream(kesta_stream *stream);
/* Content length: octet count, -1 (unknown or segmented), -2 error. */
KESTA_EXPORT int32_t kesta_asn1_octetstring_getlength(const kesta_asn1_octetstring *value);
KESTA_EXPORT int32_t kesta_asn1_string_getlength(const kesta_asn1_string *value);
/* Copies every octet the stream holds into buffer. */
KESTA_EXPORT int kesta_asn1_octetstring_getall(kesta_asn1_octetstring *value, unsigned char *buffer);
KESTA_EXPORT int kesta_asn1_string_get(kesta_asn1_string *value, unsigned char *buffer);
/* Streamed read: mode 1 from the first octet, mode 2 on from the last read. */
KESTA_EXPORT int kesta_asn1_octetstring_get(kesta_asn1_octetstring *value, int mode, unsigned char *buffer,
                                            int32_t size, int32_t *count, kesta_err_ctx *ctx);
/* A new blob with a copy of the octets (kesta_data_blob_free); NULL when the
 * content length is not known. Serves every string type. */
KESTA_EXPORT kesta_data_blob *kesta_asn1_octetstring_getblob(kesta_asn1_octetstring *value);
/* The octets are exactly one encoded value of the type. */
KESTA_EXPORT int kesta_asn1_octetstring_getobject(kesta_asn1_octetstring *value, kesta_asn1_type type,
                                                  void **out, kesta_err_ctx *ctx);
/* Read one OCTET STRING (or, _content_ex, its content after a header the
 * caller read) and append its octets to the caller's out stream, which the
 * new value refers to without owning it. length -1: indefinite. */
KESTA_EXPORT int kesta_asn1_decode_octetstring_ex(kesta_stream *in, kesta_stream *out,
                                                  kesta_asn1_octetstring **value, int32_t *read,
                                                  kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_asn1_decode_octetstring_content_ex(kesta_stream *in, kesta_stream *out,
                                                          kesta_asn1_octetstring **value, int primitive,
                                                          int32_t length, int32_t *read,
                                                          kesta_err_ctx *ctx);

/* === Time, UTCTime, GeneralizedTime ===================================== */

/* The exact text of the content octets (written back unchanged) and the time
 * it stands for: UTC, or local for a GeneralizedTime without a zone. A value
 * of tag 23 serves types 20 and 21, of tag 24 types 20 and 22. */
typedef struct kesta_asn1_time kesta_asn1_time;

/* kesta_asn1_time_newutctime flags: the type in the low four bits, and
 * whether the nanoseconds are kept. */
#define KESTA_ASN1_TIME_UTCTIME  0x0
#define KESTA_ASN1_TIME_GENTIME  0x1
#define KESTA_ASN1_TIME_BY_YEAR  0x2  /* UTCTime for 1950-2049, else GeneralizedTime */
#define KESTA_ASN1_TIME_KEEP_NS  0x10

/* UTCTime for the years 1950-2049 (nanoseconds dropped), else GeneralizedTime. */
KESTA_EXPORT kesta_asn1_time *kesta_asn1_time_new(int32_t year, int32_t month, int32_t day, int32_t hour,
                                                  int32_t minute, int32_t second, int32_t nanoseconds);
/* YYMMDDhhmmssZ; NULL outside 1950-2049. A second of 60 is written 59. */
KESTA_EXPORT kesta_asn1_time *kesta_asn1_utctime_new(int32_t year, int32_t month, int32_t day,
                                                     int32_t hour, int32_t minute, int32_t second);
/* YYYYMMDDhhmmss[.fraction]Z, the fraction without trailing zeros. */
KESTA_EXPORT kesta_asn1_time *kesta_asn1_gentime_new(int32_t year, int32_t month, int32_t day,
                                                     int32_t hour, int32_t minute, int32_t second,
                                                     int32_t nanoseconds);
/* From a UTC time; flags as above. NULL for a local time or bad flags. */
KESTA_EXPORT kesta_asn1_time *kesta_asn1_time_newutctime(const kesta_time *time, int32_t flags);
/* A new copy of the value's time (kesta_time_free), or NULL. */
KESTA_EXPORT kesta_time *kesta_asn1_time_getutctime(const kesta_asn1_time *value);

/* === X.500 names and attributes ========================================= */

/* A Name and an AttributeTypeAndDistinguishedValue keep the octets they
 * were decoded from (or those of their first encoding) and write them back
 * unchanged. SET OF members are written in list order; the _sort functions
 * give DER order. */
typedef struct kesta_x500name kesta_x500name;
typedef struct kesta_x500attrtypedistval kesta_x500attrtypedistval; /* also AttributeTypeAndValue */
typedef struct kesta_x500context kesta_x500context;
typedef struct kesta_x500dnvalueswithcontextitem kesta_x500dnvalueswithcontextitem;
typedef struct kesta_x500attribute kesta_x500attribute;
typedef struct kesta_x500attrvalueswithcontextitem kesta_x500attrvalueswithcontextitem;

#define KESTA_ASN1_ERR_NOT_PKIX_ATTRTYPEVAL 0x10274 /* "not pkix AttributeTypeAndValue" */
#define KESTA_ASN1_ERR_NOT_PKCS10_ATTRIBUTE 0x1027D /* "not pkcs10 attribute" */

/* An empty Name. */
KESTA_EXPORT kesta_x500name *kesta_x500name_new(void);
/* Appends an RDN (a list of AttributeTypeAndDistinguishedValue): copied
 * with copy nonzero, else adopted. The Name's kept octets are dropped. */
KESTA_EXPORT int kesta_x500name_addrdn(kesta_x500name *name, kesta_asn1_list *rdn, int copy);
/* The list of RDNs (each a list of AttributeTypeAndDistinguishedValue). */
KESTA_EXPORT kesta_asn1_list *kesta_x500name_getdn(const kesta_x500name *name);
/* primary NULL: TRUE; contexts: a list of DN ValuesWithContext items or NULL. */
KESTA_EXPORT kesta_x500attrtypedistval *kesta_x500attrtypedistval_new(kesta_asn1_oid *type, kesta_asn1_any *value,
                                                                      kesta_asn1_boolean *primary,
                                                                      kesta_asn1_list *contexts);
KESTA_EXPORT kesta_x500attrtypedistval *kesta_pkixattrtypeval_new(kesta_asn1_oid *type, kesta_asn1_any *value);
KESTA_EXPORT kesta_asn1_oid *kesta_x500attrtypedistval_gettype(const kesta_x500attrtypedistval *v);
/* The value's DER in place (the octets read, or written and kept on the
 * first call), valid while the value lives; NULL when it cannot be written. */
KESTA_EXPORT const unsigned char *kesta_x500attrtypedistval_encodedref(kesta_x500attrtypedistval *v, int32_t *length);
KESTA_EXPORT kesta_asn1_any *kesta_x500attrtypedistval_getvalue(const kesta_x500attrtypedistval *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_x500attrtypedistval_getprimedist(const kesta_x500attrtypedistval *v);
KESTA_EXPORT int kesta_x500attrtypedistval_hascontext(const kesta_x500attrtypedistval *v);
KESTA_EXPORT kesta_asn1_list *kesta_x500attrtypedistval_getcontext(const kesta_x500attrtypedistval *v);
/* dist_value may be NULL; contexts: a list of Context. */
KESTA_EXPORT kesta_x500dnvalueswithcontextitem *kesta_x500dnvalueswithcontextitem_new(kesta_asn1_any *dist_value,
                                                                                      kesta_asn1_list *contexts);
KESTA_EXPORT int kesta_x500dnvalueswithcontextitem_hasdistvalue(const kesta_x500dnvalueswithcontextitem *v);
KESTA_EXPORT kesta_asn1_any *kesta_x500dnvalueswithcontextitem_getdistvalue(const kesta_x500dnvalueswithcontextitem *v);
KESTA_EXPORT kesta_asn1_list *kesta_x500dnvalueswithcontextitem_getcontexts(const kesta_x500dnvalueswithcontextitem *v);
/* values: a non-empty list of ANY; fallback NULL: FALSE. */
KESTA_EXPORT kesta_x500context *kesta_x500context_new(kesta_asn1_oid *type, kesta_asn1_list *values,
                                                      kesta_asn1_boolean *fallback);
KESTA_EXPORT kesta_asn1_oid *kesta_x500context_gettype(const kesta_x500context *v);
KESTA_EXPORT kesta_asn1_list *kesta_x500context_getvalues(const kesta_x500context *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_x500context_getfallback(const kesta_x500context *v);
/* values: a list of ANY. */
KESTA_EXPORT kesta_x500attribute *kesta_x500attribute_new(kesta_asn1_oid *type, kesta_asn1_list *values);
KESTA_EXPORT kesta_asn1_oid *kesta_x500attribute_gettype(const kesta_x500attribute *v);
KESTA_EXPORT kesta_asn1_list *kesta_x500attribute_getvalue(const kesta_x500attribute *v);
KESTA_EXPORT int kesta_x500attribute_hascontext(const kesta_x500attribute *v);
KESTA_EXPORT kesta_asn1_list *kesta_x500attribute_getcontext(const kesta_x500attribute *v);
KESTA_EXPORT kesta_asn1_any *kesta_x500attrvalueswithcontextitem_getvalue(const kesta_x500attrvalueswithcontextitem *v);
KESTA_EXPORT kesta_asn1_list *kesta_x500attrvalueswithcontextitem_getcontexts(
    const kesta_x500attrvalueswithcontextitem *v);
/* DER SET OF order in place; 1 or 0. */
KESTA_EXPORT int kesta_x500RDN_sort(kesta_asn1_list *rdn);
KESTA_EXPORT int kesta_x500name_sort(kesta_x500name *name);
KESTA_EXPORT int kesta_x500attribute_sort(kesta_x500attribute *attribute);

/* === X.500 attribute values ============================================= */

/* DirectoryString, the PKCS #9 string and DisplayText share one record:
 * the universal tag of the chosen alternative and its string. */
typedef struct kesta_x500dirstring kesta_x500dirstring;
typedef struct kesta_x500uuidpair kesta_x500uuidpair;
typedef struct kesta_x500telexnum kesta_x500telexnum;
typedef struct kesta_x500nameandoptuid kesta_x500nameandoptuid;

KESTA_EXPORT kesta_x500dirstring *kesta_x500dirstring_new(uint32_t tag, kesta_asn1_string *string);
KESTA_EXPORT kesta_x500dirstring *kesta_pkcs9string_new(uint32_t tag, kesta_asn1_string *string);
KESTA_EXPORT kesta_x500dirstring *kesta_pkixdisplaytext_new(uint32_t tag, kesta_asn1_string *string);
KESTA_EXPORT int kesta_x500dirstring_gettype(const kesta_x500dirstring *v, uint32_t *tag);
KESTA_EXPORT int kesta_pkcs9string_gettype(const kesta_x500dirstring *v, uint32_t *tag);
KESTA_EXPORT int kesta_pkixdisplaytext_gettype(const kesta_x500dirstring *v, uint32_t *tag);
KESTA_EXPORT kesta_asn1_string *kesta_x500dirstring_getstring(const kesta_x500dirstring *v);
KESTA_EXPORT kesta_asn1_string *kesta_pkcs9string_getstring(const kesta_x500dirstring *v);
KESTA_EXPORT kesta_asn1_string *kesta_pkixdisplaytext_getstring(const kesta_x500dirstring *v);
/* Two 16-octet UUIDs. */
KESTA_EXPORT kesta_x500uuidpair *kesta_x500uuidpair_new(const unsigned char *issuer, const unsigned char *subject);
KESTA_EXPORT int kesta_x500uuidpair_getissueruuid(const kesta_x500uuidpair *v, unsigned char *out);
KESTA_EXPORT int kesta_x500uuidpair_getsubjectuuid(const kesta_x500uuidpair *v, unsigned char *out);
KESTA_EXPORT kesta_x500telexnum *kesta_x500telexnum_new(kesta_asn1_string *number, kesta_asn1_string *country,
                                                        kesta_asn1_string *answerback);
KESTA_EXPORT kesta_asn1_string *kesta_x500telexnum_gettelexnum(const kesta_x500telexnum *v);
KESTA_EXPORT kesta_asn1_string *kesta_x500telexnum_getcoutrycode(const kesta_x500telexnum *v);
KESTA_EXPORT kesta_asn1_string *kesta_x500telexnum_getanswerback(const kesta_x500telexnum *v);
KESTA_EXPORT kesta_x500nameandoptuid *kesta_x500nameandoptuid_new(kesta_x500name *name, kesta_asn1_bitstring *uid);
KESTA_EXPORT kesta_x500name *kesta_x500nameandoptuid_getname(const kesta_x500nameandoptuid *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x500nameandoptuid_getuid(const kesta_x500nameandoptuid *v);

/* === X.509 records, certificates and CRLs =============================== */

/* AlgorithmIdentifier, also the record of SMIMECapability and PolicyQualifierInfo. */
typedef struct kesta_x509algoid kesta_x509algoid;
typedef struct kesta_x509validity kesta_x509validity;
typedef struct kesta_x509subjpubkeyinfo kesta_x509subjpubkeyinfo;
typedef struct kesta_x509extension kesta_x509extension;
/* Dss-Sig-Value and ECDSA-Sig-Value. */
typedef struct kesta_dsssignvalue kesta_dsssignvalue;
typedef struct kesta_dssparam kesta_dssparam;
typedef struct kesta_x509tbscertificate kesta_x509tbscertificate;
/* Certificate, CertificateList and CertificationRequest keep their whole
 * encoding and the octets of their to-be-signed part as read (or as first
 * written) and write them back unchanged. */
typedef struct kesta_x509pubkeycert kesta_x509pubkeycert;
typedef struct kesta_x509certpair kesta_x509certpair;
typedef struct kesta_x509revcertinfo kesta_x509revcertinfo;
typedef struct kesta_x509tbscertlist kesta_x509tbscertlist;
typedef struct kesta_x509crl kesta_x509crl;

KESTA_EXPORT kesta_x509algoid *kesta_x509algoid_new_without_param(kesta_asn1_oid *algorithm);
/* The parameters are the encoding of value as type param_type (value may be
 * NULL where that type writes something for it, as NULL does). */
KESTA_EXPORT kesta_x509algoid *kesta_x509algoid_new(kesta_asn1_oid *algorithm, kesta_asn1_type param_type,
                                                    void *value);
KESTA_EXPORT kesta_asn1_oid *kesta_x509algoid_getalgo(const kesta_x509algoid *v);
KESTA_EXPORT kesta_asn1_any *kesta_x509algoid_getparam(const kesta_x509algoid *v);
KESTA_EXPORT int kesta_x509algoid_hasparam(const kesta_x509algoid *v);
KESTA_EXPORT int kesta_x509algoid_isnullparam(const kesta_x509algoid *v);
KESTA_EXPORT kesta_x509validity *kesta_x509validity_new(kesta_asn1_time *not_before, kesta_asn1_time *not_after);
KESTA_EXPORT kesta_asn1_time *kesta_x509validity_getnotbefore(const kesta_x509validity *v);
KESTA_EXPORT kesta_asn1_time *kesta_x509validity_getnotafter(const kesta_x509validity *v);
KESTA_EXPORT kesta_x509subjpubkeyinfo *kesta_x509subjpubkeyinfo_new(kesta_x509algoid *algorithm,
                                                                    kesta_asn1_bitstring *key);
KESTA_EXPORT kesta_x509algoid *kesta_x509subjpubkeyinfo_getalgo(const kesta_x509subjpubkeyinfo *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x509subjpubkeyinfo_getpubkey(const kesta_x509subjpubkeyinfo *v);
/* critical NULL: FALSE. */
KESTA_EXPORT kesta_x509extension *kesta_x509extension_new(kesta_asn1_oid *id, kesta_asn1_boolean *critical,
                                                          kesta_asn1_octetstring *value);
/* extnValue: the encoding of value as value_type (0 gives NULL). */
KESTA_EXPORT kesta_x509extension *kesta_x509extension_create(kesta_asn1_oid *id, kesta_asn1_boolean *critical,
                                                             kesta_asn1_type value_type, void *value);
KESTA_EXPORT kesta_asn1_oid *kesta_x509extension_getid(const kesta_x509extension *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_x509extension_getcritical(const kesta_x509extension *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_x509extension_getvalue(const kesta_x509extension *v);
KESTA_EXPORT kesta_dsssignvalue *kesta_dsssignvalue_new(kesta_asn1_integer *r, kesta_asn1_integer *s);
KESTA_EXPORT kesta_asn1_integer *kesta_dsssignvalue_getr(const kesta_dsssignvalue *v);
KESTA_EXPORT kesta_asn1_integer *kesta_dsssignvalue_gets(const kesta_dsssignvalue *v);
KESTA_EXPORT kesta_dssparam *kesta_dssparam_new(kesta_asn1_integer *p, kesta_asn1_integer *q,
                                                kesta_asn1_integer *g);
KESTA_EXPORT kesta_asn1_integer *kesta_dssparam_getp(const kesta_dssparam *v);
KESTA_EXPORT kesta_asn1_integer *kesta_dssparam_getq(const kesta_dssparam *v);
KESTA_EXPORT kesta_asn1_integer *kesta_dssparam_getg(const kesta_dssparam *v);

/* Certificates: version NULL gives 0; extensions is a list of Extension. */
KESTA_EXPORT kesta_x509tbscertificate *kesta_x509TBSCertificate_new(
    kesta_asn1_integer *version, kesta_asn1_integer *serial, kesta_x509algoid *signature, kesta_x500name *issuer,
    kesta_x509validity *validity, kesta_x500name *subject, kesta_x509subjpubkeyinfo *key,
    kesta_asn1_bitstring *issuer_uid, kesta_asn1_bitstring *subject_uid, kesta_asn1_list *extensions);
KESTA_EXPORT kesta_x509pubkeycert *kesta_x509pubkeycert_create(kesta_x509tbscertificate *tbs,
                                                               kesta_asn1_bitstring *signature);
/* DER (first byte 0x30), Base64 (first character M) or PEM ("CERTIFICATE"). */
KESTA_EXPORT kesta_x509pubkeycert *kesta_x509pubkeycert_new(const unsigned char *bytes, int32_t length,
                                                            kesta_err_ctx *ctx);
KESTA_EXPORT kesta_asn1_integer *kesta_x509pubkeycert_getversion(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_asn1_integer *kesta_x509pubkeycert_getserialno(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_x509algoid *kesta_x509pubkeycert_getinnersignalgo(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_x500name *kesta_x509pubkeycert_getissuer(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_x500name *kesta_x509pubkeycert_getsubject(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_x509validity *kesta_x509pubkeycert_getvalidity(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_x509subjpubkeyinfo *kesta_x509pubkeycert_getpubkey(const kesta_x509pubkeycert *c);
KESTA_EXPORT int kesta_x509pubkeycert_hasissueruid(const kesta_x509pubkeycert *c);
KESTA_EXPORT int kesta_x509pubkeycert_hassubjectuid(const kesta_x509pubkeycert *c);
KESTA_EXPORT int kesta_x509pubkeycert_hasexts(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x509pubkeycert_getissueruid(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x509pubkeycert_getsubjectuid(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_asn1_list *kesta_x509pubkeycert_getexts(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_x509algoid *kesta_x509pubkeycert_getsignalgo(const kesta_x509pubkeycert *c);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x509pubkeycert_getsignvalue(const kesta_x509pubkeycert *c);
/* The to-be-signed octets: buffer NULL stores the count in *length and
 * returns 1; a buffer shorter than the count stores it and returns 0. */
KESTA_EXPORT int kesta_x509pubkeycert_gettbsocts(kesta_x509pubkeycert *c, unsigned char *buffer,
                                                 int32_t *length);
/* The same octets in place, *length set: held by the value (valid while it
 * lives, never to be changed), so a signature is checked without a copy.
 * NULL when they cannot be made. */
KESTA_EXPORT const unsigned char *kesta_x509pubkeycert_tbsref(kesta_x509pubkeycert *c, int32_t *length);
/* The whole Certificate's DER in place, as the octets above. */
KESTA_EXPORT const unsigned char *kesta_x509pubkeycert_encodedref(kesta_x509pubkeycert *c, int32_t *length);
KESTA_EXPORT kesta_x509certpair *kesta_x509certpair_new(kesta_x509pubkeycert *issued_to,
                                                        kesta_x509pubkeycert *issued_by);
KESTA_EXPORT kesta_x509pubkeycert *kesta_x509certpair_getissuedtothisca(const kesta_x509certpair *p);
KESTA_EXPORT kesta_x509pubkeycert *kesta_x509certpair_getissuedbythisca(const kesta_x509certpair *p);

/* CRLs: revoked is a list of revoked-certificate entries, adopted when copy is 0. */
KESTA_EXPORT kesta_x509revcertinfo *kesta_x509revcertinfo_new(kesta_asn1_integer *serial, kesta_asn1_time *date,
                                                              kesta_asn1_list *extensions);
KESTA_EXPORT kesta_asn1_integer *kesta_x509revcertinfo_getserilano(const kesta_x509revcertinfo *e);
KESTA_EXPORT kesta_asn1_time *kesta_x509revcertinfo_getrevdate(const kesta_x509revcertinfo *e);
KESTA_EXPORT int kesta_x509revcertinfo_hasexts(const kesta_x509revcertinfo *e);
KESTA_EXPORT kesta_asn1_list *kesta_x509revcertinfo_getexts(const kesta_x509revcertinfo *e);
KESTA_EXPORT kesta_x509tbscertlist *kesta_x509TBSCertList_new(kesta_asn1_integer *version,
                                                              kesta_x509algoid *signature, kesta_x500name *issuer,
                                                              kesta_asn1_time *this_update,
                                                              kesta_asn1_time *next_update,
                                                              kesta_asn1_list *revoked, int copy,
                                                              kesta_asn1_list *extensions);
KESTA_EXPORT kesta_x509crl *kesta_x509crl_create(kesta_x509tbscertlist *tbs, kesta_asn1_bitstring *signature);
/* DER, Base64 or PEM ("X509 CRL", then "CRL"). */
KESTA_EXPORT kesta_x509crl *kesta_x509crl_new(const unsigned char *bytes, int32_t length, kesta_err_ctx *ctx);
KESTA_EXPORT int kesta_x509crl_hasversion(const kesta_x509crl *c);
KESTA_EXPORT kesta_asn1_integer *kesta_x509crl_getversion(const kesta_x509crl *c);
KESTA_EXPORT kesta_x509algoid *kesta_x509crl_getinnersignalgo(const kesta_x509crl *c);
KESTA_EXPORT kesta_x500name *kesta_x509crl_getissuer(const kesta_x509crl *c);
KESTA_EXPORT kesta_asn1_time *kesta_x509crl_getthisupdate(const kesta_x509crl *c);
KESTA_EXPORT int kesta_x509crl_hasnextupdate(const kesta_x509crl *c);
KESTA_EXPORT kesta_asn1_time *kesta_x509crl_getnextupdate(const kesta_x509crl *c);
KESTA_EXPORT int kesta_x509crl_hasrevcerts(const kesta_x509crl *c);
KESTA_EXPORT kesta_asn1_list *kesta_x509crl_getrevcerts(const kesta_x509crl *c);
KESTA_EXPORT int kesta_x509crl_hasexts(const kesta_x509crl *c);
KESTA_EXPORT kesta_asn1_list *kesta_x509crl_getexts(const kesta_x509crl *c);
KESTA_EXPORT kesta_x509algoid *kesta_x509crl_getsignalgo(const kesta_x509crl *c);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x509crl_getsignvalue(const kesta_x509crl *c);
KESTA_EXPORT int kesta_x509crl_gettbsocts(kesta_x509crl *c, unsigned char *buffer, int32_t *length);
/* In place, as kesta_x509pubkeycert_tbsref. */
KESTA_EXPORT const unsigned char *kesta_x509crl_tbsref(kesta_x509crl *c, int32_t *length);
/* The whole CertificateList's DER in place. */
KESTA_EXPORT const unsigned char *kesta_x509crl_encodedref(kesta_x509crl *c, int32_t *length);

/* === PKCS #10 certification requests ==================================== */

typedef struct kesta_pkcs10certreqinfo kesta_pkcs10certreqinfo;
typedef struct kesta_pkcs10certreq kesta_pkcs10certreq;

/* attributes: a list of PKCS #10 Attribute (kesta_x500attribute without contexts). */
KESTA_EXPORT kesta_pkcs10certreqinfo *kesta_pkcs10certreqinfo_new(kesta_asn1_integer *version,
                                                                  kesta_x500name *subject,
                                                                  kesta_x509subjpubkeyinfo *key,
                                                                  kesta_asn1_list *attributes);
KESTA_EXPORT kesta_pkcs10certreq *kesta_pkcs10certreq_create(kesta_pkcs10certreqinfo *info,
                                                             kesta_x509algoid *algorithm,
                                                             kesta_asn1_bitstring *signature);
/* DER, Base64 or PEM ("CERTIFICATE REQUEST", then "NEW CERTIFICATE REQUEST"). */
KESTA_EXPORT kesta_pkcs10certreq *kesta_pkcs10certreq_new(const unsigned char *bytes, int32_t length,
                                                          kesta_err_ctx *ctx);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs10certreq_getversion(const kesta_pkcs10certreq *r);
KESTA_EXPORT kesta_x500name *kesta_pkcs10certreq_getsubject(const kesta_pkcs10certreq *r);
KESTA_EXPORT kesta_x509subjpubkeyinfo *kesta_pkcs10certreq_getpubkey(const kesta_pkcs10certreq *r);
KESTA_EXPORT kesta_asn1_list *kesta_pkcs10certreq_getattrs(const kesta_pkcs10certreq *r);
KESTA_EXPORT int kesta_pkcs10certreq_hasattrs(const kesta_pkcs10certreq *r);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs10certreq_getsignalgo(const kesta_pkcs10certreq *r);
KESTA_EXPORT kesta_asn1_bitstring *kesta_pkcs10certreq_getsignvalue(const kesta_pkcs10certreq *r);
KESTA_EXPORT int kesta_pkcs10certreq_gettbsocts(kesta_pkcs10certreq *r, unsigned char *buffer, int32_t *length);
/* Sorts each attribute's values, then the attributes, into DER order. */
KESTA_EXPORT int kesta_asn1_pkcs10attributes_sort(kesta_asn1_list *attributes);

/* === Certificate extension structures =================================== */

/* General names. A GeneralName holds one of nine alternatives (0 otherName,
 * 1 rfc822Name, 2 dNSName, 3 x400Address, 4 directoryName, 5 ediPartyName,
 * 6 uniformResourceIdentifier, 7 iPAddress, 8 registeredID); GeneralNames is
 * a list of GeneralName (type KESTA_ASN1_TYPE_X509GENERALNAMES). Constructors
 * deep-copy their arguments and return NULL on refusal or failure; getters
 * lend members that live as long as the record and give NULL for an absent
 * member or another alternative. */
typedef struct kesta_instanceoftypeid kesta_instanceoftypeid;
typedef struct kesta_x509edipartyname kesta_x509edipartyname;
typedef struct kesta_x509generalname kesta_x509generalname;

KESTA_EXPORT kesta_instanceoftypeid *kesta_instanceoftypeid_new(kesta_asn1_oid *type_id, kesta_asn1_any *value);
KESTA_EXPORT kesta_asn1_oid *kesta_instanceoftypeid_getid(const kesta_instanceoftypeid *v);
/* NULL when a decoded otherName carried no value. */
KESTA_EXPORT kesta_asn1_any *kesta_instanceoftypeid_gettype(const kesta_instanceoftypeid *v);
KESTA_EXPORT kesta_x509edipartyname *kesta_x509edipartyname_new(kesta_x500dirstring *name_assigner,
                                                                kesta_x500dirstring *party_name);
KESTA_EXPORT kesta_x500dirstring *kesta_x509edipartyname_getnameassigner(const kesta_x509edipartyname *v);
KESTA_EXPORT kesta_x500dirstring *kesta_x509edipartyname_getpartyname(const kesta_x509edipartyname *v);
KESTA_EXPORT kesta_x509generalname *kesta_x509generalname_new_othername(kesta_instanceoftypeid *value);
KESTA_EXPORT kesta_x509generalname *kesta_x509generalname_new_rfc822name(kesta_asn1_string *value);
KESTA_EXPORT kesta_x509generalname *kesta_x509generalname_new_dnsname(kesta_asn1_string *value);
KESTA_EXPORT kesta_x509generalname *kesta_x509generalname_new_dirname(kesta_x500name *value);
KESTA_EXPORT kesta_x509generalname *kesta_x509generalname_new_ediname(kesta_x509edipartyname *value);
KESTA_EXPORT kesta_x509generalname *kesta_x509generalname_new_uri(kesta_asn1_string *value);
KESTA_EXPORT kesta_x509generalname *kesta_x509generalname_new_ip(kesta_asn1_octetstring *value);
KESTA_EXPORT kesta_x509generalname *kesta_x509generalname_new_regid(kesta_asn1_oid *value);
/* 1 with the alternative number; 0 when an argument is NULL. */
KESTA_EXPORT int kesta_x509generalname_gettype(const kesta_x509generalname *name, uint32_t *alternative);
KESTA_EXPORT kesta_instanceoftypeid *kesta_x509generalname_getothername(const kesta_x509generalname *name);
KESTA_EXPORT kesta_asn1_string *kesta_x509generalname_getrfc822name(const kesta_x509generalname *name);
KESTA_EXPORT kesta_asn1_string *kesta_x509generalname_getdnsname(const kesta_x509generalname *name);
KESTA_EXPORT kesta_x500name *kesta_x509generalname_getdirname(const kesta_x509generalname *name);
KESTA_EXPORT kesta_x509edipartyname *kesta_x509generalname_getediname(const kesta_x509generalname *name);
KESTA_EXPORT kesta_asn1_string *kesta_x509generalname_geturi(const kesta_x509generalname *name);
KESTA_EXPORT kesta_asn1_octetstring *kesta_x509generalname_getip(const kesta_x509generalname *name);
KESTA_EXPORT kesta_asn1_oid *kesta_x509generalname_getregid(const kesta_x509generalname *name);

/* Key identifiers, private-key usage periods, basic constraints. The list
 * types ExtKeyUsageSyntax (OIDs), SubjectDirectoryAttributes (X.501
 * Attributes) and the old-certificate thumbprints (DigestInfo) are read and
 * built with the list calls. */
typedef struct kesta_x509akid kesta_x509akid;
typedef struct kesta_x509privkeyperiod kesta_x509privkeyperiod;
typedef struct kesta_x509basicconstraints kesta_x509basicconstraints;

/* issuer (GeneralNames) and serial come together or not at all; key_id or
 * serial must be given. */
KESTA_EXPORT kesta_x509akid *kesta_x509akid_new(kesta_asn1_octetstring *key_id, kesta_asn1_list *issuer,
                                                kesta_asn1_integer *serial);
KESTA_EXPORT kesta_asn1_octetstring *kesta_x509akid_getkeyid(const kesta_x509akid *v);
KESTA_EXPORT kesta_asn1_list *kesta_x509akid_getissuerissuer(const kesta_x509akid *v);
KESTA_EXPORT kesta_asn1_integer *kesta_x509akid_getissuercertsn(const kesta_x509akid *v);
/* GeneralizedTime values; at least one. */
KESTA_EXPORT kesta_x509privkeyperiod *kesta_x509privkeyperiod_new(kesta_asn1_time *not_before,
                                                                  kesta_asn1_time *not_after);
KESTA_EXPORT kesta_asn1_time *kesta_x509privkeyperiod_getnotbefore(const kesta_x509privkeyperiod *v);
KESTA_EXPORT kesta_asn1_time *kesta_x509privkeyperiod_getnotafter(const kesta_x509privkeyperiod *v);
/* ca NULL: FALSE. */
KESTA_EXPORT kesta_x509basicconstraints *kesta_x509basicconstraints_new(kesta_asn1_boolean *ca,
                                                                        kesta_asn1_integer *path_len);
KESTA_EXPORT kesta_asn1_boolean *kesta_x509basicconstraints_getisca(const kesta_x509basicconstraints *v);
KESTA_EXPORT kesta_asn1_integer *kesta_x509basicconstraints_getlen(const kesta_x509basicconstraints *v);

/* Certificate policies and policy mappings. A PolicyQualifierInfo is an
 * AlgorithmIdentifier record whose parameters are the qualifier; DisplayText
 * values are kesta_x500dirstring records. */
typedef struct kesta_x509policyinfo kesta_x509policyinfo;
typedef struct kesta_pkixnoticeref kesta_pkixnoticeref;
typedef struct kesta_pkixusernotice kesta_pkixusernotice;
typedef struct kesta_x509policymapping kesta_x509policymapping;

KESTA_EXPORT kesta_x509algoid *kesta_x509polqualifierinfo_new(kesta_asn1_oid *id, kesta_asn1_any *qualifier);
KESTA_EXPORT kesta_asn1_oid *kesta_x509polqualifierinfo_getid(const kesta_x509algoid *v);
KESTA_EXPORT kesta_asn1_any *kesta_x509polqualifierinfo_getqualifier(const kesta_x509algoid *v);
/* qualifiers: a non-empty list of PolicyQualifierInfo, or NULL. */
KESTA_EXPORT kesta_x509policyinfo *kesta_x509policyinfo_new(kesta_asn1_oid *id, kesta_asn1_list *qualifiers);
KESTA_EXPORT kesta_asn1_oid *kesta_x509policyinfo_getid(const kesta_x509policyinfo *v);
KESTA_EXPORT kesta_asn1_list *kesta_x509policyinfo_getqualifiers(const kesta_x509policyinfo *v);
/* numbers: a list of INTEGER. */
KESTA_EXPORT kesta_pkixnoticeref *kesta_pkixnoticeref_new(kesta_x500dirstring *organization,
                                                          kesta_asn1_list *numbers);
KESTA_EXPORT kesta_x500dirstring *kesta_pkixnoticeref_getorg(const kesta_pkixnoticeref *v);
KESTA_EXPORT kesta_asn1_list *kesta_pkixnoticeref_getnums(const kesta_pkixnoticeref *v);
KESTA_EXPORT kesta_pkixusernotice *kesta_pkixusernotice_new(kesta_pkixnoticeref *ref, kesta_x500dirstring *text);
KESTA_EXPORT kesta_pkixnoticeref *kesta_pkixusernotice_getref(const kesta_pkixusernotice *v);
KESTA_EXPORT kesta_x500dirstring *kesta_pkixusernotice_gettext(const kesta_pkixusernotice *v);
KESTA_EXPORT kesta_x509policymapping *kesta_x509policymapping_new(kesta_asn1_oid *issuer_policy,
                                                                  kesta_asn1_oid *subject_policy);
KESTA_EXPORT kesta_asn1_oid *kesta_x509policymapping_getissuerpolicy(const kesta_x509policymapping *v);
KESTA_EXPORT kesta_asn1_oid *kesta_x509policymapping_getsubjectpolicy(const kesta_x509policymapping *v);

/* Name constraints and policy constraints. One record serves
 * NameConstraintsSyntax and NameConstraints (the latter without
 * requiredNameForms). */
typedef struct kesta_x509gensubtree kesta_x509gensubtree;
typedef struct kesta_x509nameforms kesta_x509nameforms;
typedef struct kesta_x509namecons kesta_x509namecons;
typedef struct kesta_x509polcons kesta_x509polcons;

#define KESTA_ASN1_ERR_NOT_PKIX_NAMECONS 0x102CE /* "not pkix NameConstraints" */

/* minimum NULL: 0. */
KESTA_EXPORT kesta_x509gensubtree *kesta_x509gensubtree_new(kesta_x509generalname *base, kesta_asn1_integer *minimum,
                                                            kesta_asn1_integer *maximum);
KESTA_EXPORT kesta_x509generalname *kesta_x509gensubtree_getbase(const kesta_x509gensubtree *v);
KESTA_EXPORT kesta_asn1_integer *kesta_x509gensubtree_getmin(const kesta_x509gensubtree *v);
KESTA_EXPORT kesta_asn1_integer *kesta_x509gensubtree_getmax(const kesta_x509gensubtree *v);
/* other: a non-empty list of OIDs; at least one argument. */
KESTA_EXPORT kesta_x509nameforms *kesta_x509nameforms_new(kesta_asn1_bitstring *basic, kesta_asn1_list *other);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x509nameforms_getbasic(const kesta_x509nameforms *v);
KESTA_EXPORT kesta_asn1_list *kesta_x509nameforms_getother(const kesta_x509nameforms *v);
/* permitted, excluded: lists of GeneralSubtree, or NULL. */
KESTA_EXPORT kesta_x509namecons *kesta_x509namecons_new(kesta_asn1_list *permitted, kesta_asn1_list *excluded,
                                                        kesta_x509nameforms *required);
KESTA_EXPORT kesta_asn1_list *kesta_x509namecons_getpermit(const kesta_x509namecons *v);
KESTA_EXPORT kesta_asn1_list *kesta_x509namecons_getexclude(const kesta_x509namecons *v);
KESTA_EXPORT kesta_x509nameforms *kesta_x509namecons_getreqforms(const kesta_x509namecons *v);
KESTA_EXPORT kesta_x509polcons *kesta_x509polcons_new(kesta_asn1_integer *require_explicit,
                                                      kesta_asn1_integer *inhibit_mapping);
KESTA_EXPORT kesta_asn1_integer *kesta_x509polcons_getreqexppol(const kesta_x509polcons *v);
KESTA_EXPORT kesta_asn1_integer *kesta_x509polcons_getinhibitpolmap(const kesta_x509polcons *v);

/* Distribution points, information access, issuing distribution points.
 * A DistributionPointName holds alternative 0 (fullName, GeneralNames) or 1
 * (nameRelativeToCRLIssuer, an RDN list). CRLDistributionPoints and
 * AuthorityInfoAccessSyntax are lists of their elements. */
typedef struct kesta_x509distpointname kesta_x509distpointname;
typedef struct kesta_x509distpoint kesta_x509distpoint;
typedef struct kesta_pkixaccessdesp kesta_pkixaccessdesp;
typedef struct kesta_pkixidp kesta_pkixidp;
typedef struct kesta_x509aaidp kesta_x509aaidp;

KESTA_EXPORT kesta_x509distpointname *kesta_x509distpointname_new_fullname(kesta_asn1_list *names);
KESTA_EXPORT kesta_x509distpointname *kesta_x509distpointname_new_relname(kesta_asn1_list *rdn);
KESTA_EXPORT int kesta_x509distpointname_gettype(const kesta_x509distpointname *name, uint32_t *alternative);
KESTA_EXPORT kesta_asn1_list *kesta_x509distpointname_getfullname(const kesta_x509distpointname *name);
KESTA_EXPORT kesta_asn1_list *kesta_x509distpointname_getrelname(const kesta_x509distpointname *name);
KESTA_EXPORT kesta_x509distpoint *kesta_x509distpoint_new(kesta_x509distpointname *name, kesta_asn1_bitstring *reasons,
                                                          kesta_asn1_list *crl_issuer);
KESTA_EXPORT kesta_x509distpointname *kesta_x509distpoint_getname(const kesta_x509distpoint *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x509distpoint_getreason(const kesta_x509distpoint *v);
KESTA_EXPORT kesta_asn1_list *kesta_x509distpoint_getcrlissuer(const kesta_x509distpoint *v);
KESTA_EXPORT kesta_pkixaccessdesp *kesta_pkixaccessdesp_new(kesta_asn1_oid *method, kesta_x509generalname *location);
KESTA_EXPORT kesta_asn1_oid *kesta_pkixaccessdesp_getmethod(const kesta_pkixaccessdesp *v);
KESTA_EXPORT kesta_x509generalname *kesta_pkixaccessdesp_getlocate(const kesta_pkixaccessdesp *v);
/* NULL flags: FALSE; refused when only_ca and only_user are both TRUE. */
KESTA_EXPORT kesta_pkixidp *kesta_pkixidp_new(kesta_x509distpointname *name, kesta_asn1_boolean *only_ca,
                                              kesta_asn1_boolean *only_user, kesta_asn1_bitstring *reasons,
                                              kesta_asn1_boolean *indirect);
KESTA_EXPORT kesta_x509distpointname *kesta_pkixidp_getdpname(const kesta_pkixidp *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_pkixidp_getonlysomereason(const kesta_pkixidp *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_pkixidp_getonlyusercert(const kesta_pkixidp *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_pkixidp_getonlycacert(const kesta_pkixidp *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_pkixidp_getindirectCRL(const kesta_pkixidp *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_pkixidp_getonlyattrcert(const kesta_pkixidp *v);
/* NULL contains-flags: TRUE; NULL indirect: FALSE. */
KESTA_EXPORT kesta_x509aaidp *kesta_x509aaidp_new(kesta_x509distpointname *name, kesta_asn1_boolean *aa,
                                                  kesta_asn1_boolean *user_attr, kesta_asn1_boolean *soa,
                                                  kesta_asn1_bitstring *reasons, kesta_asn1_boolean *indirect);
KESTA_EXPORT kesta_x509distpointname *kesta_x509aaidp_getdpname(const kesta_x509aaidp *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_x509aaidp_getonlysomereason(const kesta_x509aaidp *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_x509aaidp_getindirectCRL(const kesta_x509aaidp *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_x509aaidp_getcontuserattrcert(const kesta_x509aaidp *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_x509aaidp_getcontaacert(const kesta_x509aaidp *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_x509aaidp_getcontsoacert(const kesta_x509aaidp *v);

/* === Certificate-store records ========================================== */

typedef struct kesta_certstore_privkeyattr kesta_certstore_privkeyattr;
typedef struct kesta_certstore_keyid kesta_certstore_keyid;
typedef struct kesta_certstore_attr kesta_certstore_attr;
typedef struct kesta_certstore_certwithattr kesta_certstore_certwithattr;

KESTA_EXPORT kesta_certstore_privkeyattr *kesta_certstore_privkeyattr_new(kesta_asn1_string *provider,
                                                                          kesta_asn1_string *subprovider,
                                                                          kesta_asn1_integer *key_type,
                                                                          kesta_asn1_integer *flag,
                                                                          kesta_certstore_keyid *key_id);
KESTA_EXPORT kesta_asn1_string *kesta_certstore_privkeyattr_getprovider(const kesta_certstore_privkeyattr *a);
KESTA_EXPORT kesta_asn1_string *kesta_certstore_privkeyattr_getsubprovider(const kesta_certstore_privkeyattr *a);
KESTA_EXPORT kesta_asn1_integer *kesta_certstore_privkeyattr_getkeytype(const kesta_certstore_privkeyattr *a);
KESTA_EXPORT kesta_asn1_integer *kesta_certstore_privkeyattr_getflag(const kesta_certstore_privkeyattr *a);
KESTA_EXPORT kesta_certstore_keyid *kesta_certstore_privkeyattr_getkeyid(const kesta_certstore_privkeyattr *a);
KESTA_EXPORT kesta_certstore_keyid *kesta_certstore_keyid_newkeyid(kesta_asn1_string *key_id);
KESTA_EXPORT kesta_certstore_keyid *kesta_certstore_keyid_newalgoid(kesta_x509algoid *algorithm);
/* 0 key id, 1 AlgorithmIdentifier, -1 for NULL. */
KESTA_EXPORT int kesta_certstore_keyid_gettype(const kesta_certstore_keyid *k);
KESTA_EXPORT kesta_asn1_string *kesta_certstore_keyid_getkeyid(const kesta_certstore_keyid *k);
KESTA_EXPORT kesta_x509algoid *kesta_certstore_keyid_getalgoid(const kesta_certstore_keyid *k);
KESTA_EXPORT kesta_certstore_attr *kesta_certstore_attr_new(kesta_asn1_integer *type, kesta_asn1_any *value);
KESTA_EXPORT kesta_asn1_integer *kesta_certstore_attr_gettype(const kesta_certstore_attr *a);
KESTA_EXPORT kesta_asn1_any *kesta_certstore_attr_getvalue(const kesta_certstore_attr *a);
/* attributes: a list of kesta_certstore_attr or NULL. */
KESTA_EXPORT kesta_certstore_certwithattr *kesta_certstore_certwithattr_new(kesta_x509pubkeycert *cert,
                                                                            kesta_asn1_list *attributes);
KESTA_EXPORT kesta_x509pubkeycert *kesta_certstore_certwithattr_getcert(const kesta_certstore_certwithattr *e);
KESTA_EXPORT kesta_asn1_list *kesta_certstore_certwithattr_getattrlist(const kesta_certstore_certwithattr *e);

/* === PKCS #1, #3, #5, #7, #8 and #12 ==================================== */

/* Records are opaque. Constructors copy their arguments (kesta_asn1_dupobject)
 * and return NULL on any failure; getters return borrowed members, NULL (or
 * 0 for the has-getters) for a NULL record or an absent optional member.
 * DEFAULT members are always held as values: read or built ones alike. */
typedef struct kesta_rsapubkey kesta_rsapubkey;
typedef struct kesta_pkcsdigistinfo kesta_pkcsdigistinfo;
typedef struct kesta_pkcs1otherprimeinfo kesta_pkcs1otherprimeinfo;
typedef struct kesta_pkcs1rsaprivkey kesta_pkcs1rsaprivkey;
typedef struct kesta_pkcs1rsaesoaepprarams kesta_pkcs1rsaesoaepprarams;
typedef struct kesta_pkcs1rsassapssprarams kesta_pkcs1rsassapssprarams;
typedef struct kesta_pkcs3dhpraram kesta_pkcs3dhpraram;
typedef struct kesta_pkcs8privatekeyinfo kesta_pkcs8privatekeyinfo;
typedef struct kesta_pkcs8encprivatekeyinfo kesta_pkcs8encprivatekeyinfo;
typedef struct kesta_pkcs5pbkdf2paramssalt kesta_pkcs5pbkdf2paramssalt;
typedef struct kesta_pkcs5pbkdf2params kesta_pkcs5pbkdf2params;
/* PBEParameter, also the record of pkcs-12PbeParams. */
typedef struct kesta_pkcs5pbeparam kesta_pkcs5pbeparam;
/* PBES2-params, also the record of PBMAC1-params. */
typedef struct kesta_pkcs5pbes2params kesta_pkcs5pbes2params;
typedef struct kesta_pkcs5rc2cbcparameter kesta_pkcs5rc2cbcparameter;
typedef struct kesta_pkcs5rc5cbcparameter kesta_pkcs5rc5cbcparameter;
typedef struct kesta_pkcs7contentinfo kesta_pkcs7contentinfo;
typedef struct kesta_pkcs7digesteddata kesta_pkcs7digesteddata;
typedef struct kesta_pkcs12macdata kesta_pkcs12macdata;
typedef struct kesta_pkcs12pfx kesta_pkcs12pfx;
typedef struct kesta_pkcs12safebag kesta_pkcs12safebag;
/* CertBag, CRLBag and SecretBag: { identifier, [0] EXPLICIT ANY }. */
typedef struct kesta_pkcs12bag kesta_pkcs12bag;

#define KESTA_ASN1_ERR_BAD_RSA_PRIVKEY_VERSION 0x10305 /* "bad pkcs1 rsa privatekey version" */
#define KESTA_ASN1_ERR_PBE_SALT_LENGTH         0x10316 /* "the length of  pkcs5 pbe param salt is not 8" */

/* PKCS #1 */
KESTA_EXPORT kesta_rsapubkey *kesta_rsapubkey_new(kesta_asn1_integer *modulus, kesta_asn1_integer *exponent);
KESTA_EXPORT kesta_asn1_integer *kesta_rsapubkey_getmodulus(const kesta_rsapubkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_rsapubkey_getpubexponent(const kesta_rsapubkey *v);
KESTA_EXPORT kesta_pkcsdigistinfo *kesta_pkcsdigistinfo_new(kesta_x509algoid *algorithm,
                                                            kesta_asn1_octetstring *digest);
KESTA_EXPORT kesta_x509algoid *kesta_pkcsdigistinfo_getalgo(const kesta_pkcsdigistinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcsdigistinfo_getdigest(const kesta_pkcsdigistinfo *v);
KESTA_EXPORT kesta_pkcs1otherprimeinfo *kesta_pkcs1otherprimeinfo_new(kesta_asn1_integer *prime,
                                                                      kesta_asn1_integer *exponent,
                                                                      kesta_asn1_integer *coefficient);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1otherprimeinfo_getprime(const kesta_pkcs1otherprimeinfo *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1otherprimeinfo_getexponent(const kesta_pkcs1otherprimeinfo *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1otherprimeinfo_getcoefficient(const kesta_pkcs1otherprimeinfo *v);
/* The eight INTEGERs are required; other_primes (a list of OtherPrimeInfo)
 * may be NULL. The version is 1 when other_primes is given, else 0. */
KESTA_EXPORT kesta_pkcs1rsaprivkey *kesta_pkcs1rsaprivkey_new(
    kesta_asn1_integer *modulus, kesta_asn1_integer *public_exponent, kesta_asn1_integer *private_exponent,
    kesta_asn1_integer *prime1, kesta_asn1_integer *prime2, kesta_asn1_integer *exponent1,
    kesta_asn1_integer *exponent2, kesta_asn1_integer *coefficient, kesta_asn1_list *other_primes);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getversion(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getmodulus(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getpublicexponent(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getprivateexponent(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getprime1(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getprime2(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getexponent1(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getexponent2(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsaprivkey_getcoefficient(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT kesta_asn1_list *kesta_pkcs1rsaprivkey_getotherprimeinfos(const kesta_pkcs1rsaprivkey *v);
KESTA_EXPORT int kesta_pkcs1rsaprivkey_hasotherprimeinfos(const kesta_pkcs1rsaprivkey *v);
/* NULL arguments take the defaults: sha1, mgf1SHA1, pSpecifiedEmpty, 20, 1. */
KESTA_EXPORT kesta_pkcs1rsaesoaepprarams *kesta_pkcs1rsaesoaepprarams_new(kesta_x509algoid *hash,
                                                                          kesta_x509algoid *mask,
                                                                          kesta_x509algoid *source);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs1rsaesoaepprarams_gethashalgorithm(const kesta_pkcs1rsaesoaepprarams *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs1rsaesoaepprarams_getmaskgenalgorithm(const kesta_pkcs1rsaesoaepprarams *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs1rsaesoaepprarams_getpsourcealgorithm(const kesta_pkcs1rsaesoaepprarams *v);
KESTA_EXPORT kesta_pkcs1rsassapssprarams *kesta_pkcs1rsassapssprarams_new(kesta_x509algoid *hash,
                                                                          kesta_x509algoid *mask,
                                                                          kesta_asn1_integer *salt_length,
                                                                          kesta_asn1_integer *trailer);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs1rsassapssprarams_gethashalgorithm(const kesta_pkcs1rsassapssprarams *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs1rsassapssprarams_getmaskgenalgorithm(const kesta_pkcs1rsassapssprarams *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsassapssprarams_getsaltlen(const kesta_pkcs1rsassapssprarams *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs1rsassapssprarams_gettrailerfield(const kesta_pkcs1rsassapssprarams *v);

/* PKCS #3 and PKCS #8 */
KESTA_EXPORT kesta_pkcs3dhpraram *kesta_pkcs3dhpraram_new(kesta_asn1_integer *prime, kesta_asn1_integer *base,
                                                          kesta_asn1_integer *private_value_length);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs3dhpraram_getprime(const kesta_pkcs3dhpraram *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs3dhpraram_getbase(const kesta_pkcs3dhpraram *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs3dhpraram_getprivvaluelen(const kesta_pkcs3dhpraram *v);
KESTA_EXPORT int kesta_pkcs3dhpraram_hasprivvaluelen(const kesta_pkcs3dhpraram *v);
/* attributes: a list of PKCS #10 Attribute, or NULL. */
KESTA_EXPORT kesta_pkcs8privatekeyinfo *kesta_pkcs8privatekeyinfo_new(kesta_asn1_integer *version,
                                                                      kesta_x509algoid *algorithm,
                                                                      kesta_asn1_octetstring *key,
                                                                      kesta_asn1_list *attributes);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs8privatekeyinfo_getversion(const kesta_pkcs8privatekeyinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs8privatekeyinfo_getprivkeyalgo(const kesta_pkcs8privatekeyinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs8privatekeyinfo_getprivkey(const kesta_pkcs8privatekeyinfo *v);
KESTA_EXPORT kesta_asn1_list *kesta_pkcs8privatekeyinfo_getattrs(const kesta_pkcs8privatekeyinfo *v);
KESTA_EXPORT int kesta_pkcs8privatekeyinfo_hasattrs(const kesta_pkcs8privatekeyinfo *v);
KESTA_EXPORT kesta_pkcs8encprivatekeyinfo *kesta_pkcs8encprivatekeyinfo_new(kesta_x509algoid *algorithm,
                                                                            kesta_asn1_octetstring *data);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs8encprivatekeyinfo_getencalgo(const kesta_pkcs8encprivatekeyinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs8encprivatekeyinfo_getencdata(const kesta_pkcs8encprivatekeyinfo *v);

/* PKCS #5 */
/* The salt CHOICE: 0 specified (OCTET STRING), 1 otherSource (AlgorithmIdentifier). */
KESTA_EXPORT kesta_pkcs5pbkdf2paramssalt *kesta_pkcs5pbkdf2paramssalt_newvalue(kesta_asn1_octetstring *salt);
KESTA_EXPORT kesta_pkcs5pbkdf2paramssalt *kesta_pkcs5pbkdf2paramssalt_newother(kesta_x509algoid *source);
/* The alternative (0 or 1); -1 for NULL. */
KESTA_EXPORT int kesta_pkcs5pbkdf2paramssalt_gettype(const kesta_pkcs5pbkdf2paramssalt *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs5pbkdf2paramssalt_getvalue(const kesta_pkcs5pbkdf2paramssalt *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs5pbkdf2paramssalt_getother(const kesta_pkcs5pbkdf2paramssalt *v);
/* key_length may be NULL (absent); prf NULL: hmacWithSHA1 with NULL parameters. */
KESTA_EXPORT kesta_pkcs5pbkdf2params *kesta_pkcs5pbkdf2params_new(kesta_pkcs5pbkdf2paramssalt *salt,
                                                                  kesta_asn1_integer *iterations,
                                                                  kesta_asn1_integer *key_length,
                                                                  kesta_x509algoid *prf);
KESTA_EXPORT kesta_pkcs5pbkdf2paramssalt *kesta_pkcs5pbkdf2params_getsalt(const kesta_pkcs5pbkdf2params *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs5pbkdf2params_getitercount(const kesta_pkcs5pbkdf2params *v);
KESTA_EXPORT int kesta_pkcs5pbkdf2params_haskeylen(const kesta_pkcs5pbkdf2params *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs5pbkdf2params_getkeylen(const kesta_pkcs5pbkdf2params *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs5pbkdf2params_getprf(const kesta_pkcs5pbkdf2params *v);
/* The salt must hold exactly 8 octets. */
KESTA_EXPORT kesta_pkcs5pbeparam *kesta_pkcs5pbeparam_new(kesta_asn1_octetstring *salt,
                                                          kesta_asn1_integer *iterations);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs5pbeparam_getsalt(const kesta_pkcs5pbeparam *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs5pbeparam_getitercount(const kesta_pkcs5pbeparam *v);
KESTA_EXPORT kesta_pkcs5pbes2params *kesta_pkcs5pbes2params_new(kesta_x509algoid *kdf, kesta_x509algoid *scheme);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs5pbes2params_getkeyderivfunc(const kesta_pkcs5pbes2params *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs5pbes2params_getencscheme(const kesta_pkcs5pbes2params *v);
KESTA_EXPORT kesta_pkcs5pbes2params *kesta_pkcs5pbmac1params_new(kesta_x509algoid *kdf, kesta_x509algoid *scheme);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs5pbmac1params_getkeyderivfunc(const kesta_pkcs5pbes2params *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs5pbmac1params_getauthscheme(const kesta_pkcs5pbes2params *v);
/* version may be NULL (absent); the iv must hold exactly 8 octets. */
KESTA_EXPORT kesta_pkcs5rc2cbcparameter *kesta_pkcs5rc2cbcparameter_new(kesta_asn1_integer *version,
                                                                        kesta_asn1_octetstring *iv);
KESTA_EXPORT int kesta_pkcs5rc2cbcparameter_hasversion(const kesta_pkcs5rc2cbcparameter *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs5rc2cbcparameter_getversion(const kesta_pkcs5rc2cbcparameter *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs5rc2cbcparameter_getiv(const kesta_pkcs5rc2cbcparameter *v);
/* iv may be NULL (absent). */
KESTA_EXPORT kesta_pkcs5rc5cbcparameter *kesta_pkcs5rc5cbcparameter_new(kesta_asn1_integer *version,
                                                                        kesta_asn1_integer *rounds,
                                                                        kesta_asn1_integer *block_bits,
                                                                        kesta_asn1_octetstring *iv);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs5rc5cbcparameter_getversion(const kesta_pkcs5rc5cbcparameter *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs5rc5cbcparameter_getrounds(const kesta_pkcs5rc5cbcparameter *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs5rc5cbcparameter_getblockbits(const kesta_pkcs5rc5cbcparameter *v);
KESTA_EXPORT int kesta_pkcs5rc5cbcparameter_hasiv(const kesta_pkcs5rc5cbcparameter *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs5rc5cbcparameter_getiv(const kesta_pkcs5rc5cbcparameter *v);

/* PKCS #7 */
/* content may be NULL (absent). */
KESTA_EXPORT kesta_pkcs7contentinfo *kesta_pkcs7contentinfo_new(kesta_asn1_oid *type, kesta_asn1_any *content);
KESTA_EXPORT kesta_asn1_oid *kesta_pkcs7contentinfo_getcontenttype(const kesta_pkcs7contentinfo *v);
KESTA_EXPORT kesta_asn1_any *kesta_pkcs7contentinfo_getcontent(const kesta_pkcs7contentinfo *v);
KESTA_EXPORT int kesta_pkcs7contentinfo_hascontent(const kesta_pkcs7contentinfo *v);
KESTA_EXPORT kesta_pkcs7digesteddata *kesta_pkcs7digesteddata_new(kesta_asn1_integer *version,
                                                                  kesta_x509algoid *algorithm,
                                                                  kesta_pkcs7contentinfo *content,
                                                                  kesta_asn1_octetstring *digest);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs7digesteddata_getversion(const kesta_pkcs7digesteddata *v);
KESTA_EXPORT kesta_x509algoid *kesta_pkcs7digesteddata_getdigestalgo(const kesta_pkcs7digesteddata *v);
KESTA_EXPORT kesta_pkcs7contentinfo *kesta_pkcs7digesteddata_getcontentinfo(const kesta_pkcs7digesteddata *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs7digesteddata_getdigest(const kesta_pkcs7digesteddata *v);

/* PKCS #12. AuthenticatedSafe and SafeContents are lists of ContentInfo and
 * of SafeBag (an empty list is allowed). */
/* iterations NULL: 1 (left out of the encoding, as every 1 is). */
KESTA_EXPORT kesta_pkcs12macdata *kesta_pkcs12macdata_new(kesta_pkcsdigistinfo *mac, kesta_asn1_octetstring *salt,
                                                          kesta_asn1_integer *iterations);
KESTA_EXPORT kesta_pkcsdigistinfo *kesta_pkcs12macdata_getmac(const kesta_pkcs12macdata *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs12macdata_getsalt(const kesta_pkcs12macdata *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs12macdata_getitercount(const kesta_pkcs12macdata *v);
/* mac may be NULL (absent). */
KESTA_EXPORT kesta_pkcs12pfx *kesta_pkcs12pfx_new(kesta_asn1_integer *version, kesta_pkcs7contentinfo *auth_safe,
                                                  kesta_pkcs12macdata *mac);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs12pfx_getversion(const kesta_pkcs12pfx *v);
KESTA_EXPORT kesta_pkcs7contentinfo *kesta_pkcs12pfx_getauthsafe(const kesta_pkcs12pfx *v);
KESTA_EXPORT int kesta_pkcs12pfx_hasmac(const kesta_pkcs12pfx *v);
KESTA_EXPORT kesta_pkcs12macdata *kesta_pkcs12pfx_getmac(const kesta_pkcs12pfx *v);
/* attributes: a list of PKCS #10 Attribute, or NULL. */
KESTA_EXPORT kesta_pkcs12safebag *kesta_pkcs12safebag_new(kesta_asn1_oid *id, kesta_asn1_any *value,
                                                          kesta_asn1_list *attributes);
KESTA_EXPORT kesta_asn1_oid *kesta_pkcs12safebag_getid(const kesta_pkcs12safebag *v);
KESTA_EXPORT kesta_asn1_any *kesta_pkcs12safebag_getvalue(const kesta_pkcs12safebag *v);
KESTA_EXPORT int kesta_pkcs12safebag_hasattrs(const kesta_pkcs12safebag *v);
KESTA_EXPORT kesta_asn1_list *kesta_pkcs12safebag_getattrs(const kesta_pkcs12safebag *v);
KESTA_EXPORT kesta_pkcs12bag *kesta_pkcs12certbag_new(kesta_asn1_oid *id, kesta_asn1_any *value);
KESTA_EXPORT kesta_asn1_oid *kesta_pkcs12certbag_getid(const kesta_pkcs12bag *v);
KESTA_EXPORT kesta_asn1_any *kesta_pkcs12certbag_getvalue(const kesta_pkcs12bag *v);
KESTA_EXPORT kesta_pkcs12bag *kesta_pkcs12crlbag_new(kesta_asn1_oid *id, kesta_asn1_any *value);
KESTA_EXPORT kesta_asn1_oid *kesta_pkcs12crlbag_getid(const kesta_pkcs12bag *v);
KESTA_EXPORT kesta_asn1_any *kesta_pkcs12crlbag_getvalue(const kesta_pkcs12bag *v);
KESTA_EXPORT kesta_pkcs12bag *kesta_pkcs12secretbag_new(kesta_asn1_oid *id, kesta_asn1_any *value);
KESTA_EXPORT kesta_asn1_oid *kesta_pkcs12secretbag_getid(const kesta_pkcs12bag *v);
KESTA_EXPORT kesta_asn1_any *kesta_pkcs12secretbag_getvalue(const kesta_pkcs12bag *v);
/* Any salt length. */
KESTA_EXPORT kesta_pkcs5pbeparam *kesta_pkcs12pbeparams_new(kesta_asn1_octetstring *salt,
                                                            kesta_asn1_integer *iterations);
KESTA_EXPORT kesta_asn1_octetstring *kesta_pkcs12pbeparams_getsalt(const kesta_pkcs5pbeparam *v);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs12pbeparams_getitercount(const kesta_pkcs5pbeparam *v);
/* Releases an { OBJECT IDENTIFIER, ANY } record (the bags, INSTANCE OF,
 * OtherCertificateFormat, OtherRevocationInfoFormat, OtherRecipientInfo):
 * the OID, the ANY (may be NULL), then the record; NULL does nothing. */
KESTA_EXPORT void kesta_asn1_oidany_free(void *record);

/* === CMS structures (KESTA_ASN1_CMS) =================================== */

/* Records of the Cryptographic Message Syntax and of the RFC 2631
 * key-agreement records. Constructors deep-copy their arguments and return
 * NULL when a required one is missing or a copy fails; optional arguments
 * may be NULL (the member is then absent). Getters return borrowed members
 * (NULL for a NULL record or an absent member); _gettype of a CHOICE returns
 * the alternative number, -1 for NULL. SET OF members are written in list
 * order and never sorted. No version number is computed or checked. */
typedef struct kesta_cmsencapsulatedcontentinfo kesta_cmsencapsulatedcontentinfo;
typedef struct kesta_cmsissuerandsn kesta_cmsissuerandsn;
typedef struct kesta_cmssignerid kesta_cmssignerid; /* also RecipientIdentifier */
typedef struct kesta_cmssignerinfo kesta_cmssignerinfo;
typedef struct kesta_cmsothercertformat kesta_cmsothercertformat;
typedef struct kesta_cmsotherrevinfoformat kesta_cmsotherrevinfoformat;
typedef struct kesta_cmscertchoice kesta_cmscertchoice;
typedef struct kesta_cmsrevinfochoice kesta_cmsrevinfochoice;
typedef struct kesta_pkcs7signeddata kesta_pkcs7signeddata; /* both SignedData forms */
typedef struct kesta_cmsorgidorkey kesta_cmsorgidorkey;
typedef struct kesta_cmsotherkeyattr kesta_cmsotherkeyattr;
typedef struct kesta_cmsrecipientkeyid kesta_cmsrecipientkeyid; /* also KEKIdentifier */
typedef struct kesta_cmskeyagreerecipientid kesta_cmskeyagreerecipientid;
typedef struct kesta_cmsrecipientenckey kesta_cmsrecipientenckey;
typedef struct kesta_cmskeyagreerecipientinfo kesta_cmskeyagreerecipientinfo;
typedef struct kesta_cmskekrecipientinfo kesta_cmskekrecipientinfo;
typedef struct kesta_cmspwdrecipientinfo kesta_cmspwdrecipientinfo;
typedef struct kesta_cmsotherrecipientinfo kesta_cmsotherrecipientinfo;
typedef struct kesta_cmskeytransrecipientinfo kesta_cmskeytransrecipientinfo;
typedef struct kesta_cmsrecipientinfo kesta_cmsrecipientinfo;
typedef struct kesta_cmsencryptedcontentinfo kesta_cmsencryptedcontentinfo;
typedef struct kesta_cmsencrypteddata kesta_cmsencrypteddata;
typedef struct kesta_cmsoriginatorinfo kesta_cmsoriginatorinfo;
typedef struct kesta_cmsenvelopeddata kesta_cmsenvelopeddata;
typedef struct kesta_cmsauthdata kesta_cmsauthdata;
typedef struct kesta_dhkeyspecinfo kesta_dhkeyspecinfo;
typedef struct kesta_dhotherinfo kesta_dhotherinfo;

#define KESTA_ASN1_ERR_NOT_CMS_SIGNEDDATA 0x10355 /* "not cms signeddata" */

/* Alternatives of the CHOICE records. */
#define KESTA_CMS_SIGNERID_ISSUERSN        0
#define KESTA_CMS_SIGNERID_SUBKEYID        1
#define KESTA_CMS_CERTCHOICE_CERTIFICATE   0
#define KESTA_CMS_CERTCHOICE_EXTENDED      1
#define KESTA_CMS_CERTCHOICE_V1ATTRCERT    2
#define KESTA_CMS_CERTCHOICE_V2ATTRCERT    3
#define KESTA_CMS_CERTCHOICE_OTHER         4
#define KESTA_CMS_REVINFOCHOICE_CRL        0
#define KESTA_CMS_REVINFOCHOICE_OTHER      1
#define KESTA_CMS_ORGIDORKEY_ISSUERSN      0
#define KESTA_CMS_ORGIDORKEY_SUBKEYID      1
#define KESTA_CMS_ORGIDORKEY_ORGKEY        2
#define KESTA_CMS_KEYAGREERECIPIENTID_ISSUERSN 0
#define KESTA_CMS_KEYAGREERECIPIENTID_RKEYID   1
#define KESTA_CMS_RECIPIENTINFO_KTRI       0
#define KESTA_CMS_RECIPIENTINFO_KARI       1
#define KESTA_CMS_RECIPIENTINFO_KEKRI      2
#define KESTA_CMS_RECIPIENTINFO_PWRI       3
#define KESTA_CMS_RECIPIENTINFO_ORI        4

/* Signer structures. signedAttrs and unsignedAttrs are Attributes lists
 * (type 44); encoded through type 44 the signedAttrs give the SET form that
 * a signature covers. */
KESTA_EXPORT kesta_cmsencapsulatedcontentinfo *kesta_cmsencapsulatedcontentinfo_new(kesta_asn1_oid *type,
                                                                                    kesta_asn1_octetstring *content);
KESTA_EXPORT kesta_asn1_oid *kesta_cmsencapsulatedcontentinfo_getcontenttype(const kesta_cmsencapsulatedcontentinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmsencapsulatedcontentinfo_getcontent(const kesta_cmsencapsulatedcontentinfo *v);
KESTA_EXPORT kesta_cmsissuerandsn *kesta_cmsissuerandsn_new(kesta_x500name *issuer, kesta_asn1_integer *serial);
KESTA_EXPORT kesta_x500name *kesta_cmsissuerandsn_getissuer(const kesta_cmsissuerandsn *v);
KESTA_EXPORT kesta_asn1_integer *kesta_cmsissuerandsn_getsn(const kesta_cmsissuerandsn *v);
KESTA_EXPORT kesta_cmssignerid *kesta_cmssignerid_newissuersn(kesta_cmsissuerandsn *issuersn);
KESTA_EXPORT kesta_cmssignerid *kesta_cmssignerid_newsubkeyid(kesta_asn1_octetstring *keyid);
KESTA_EXPORT int kesta_cmssignerid_gettype(const kesta_cmssignerid *v);
KESTA_EXPORT kesta_cmsissuerandsn *kesta_cmssignerid_getissuersn(const kesta_cmssignerid *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmssignerid_getkeyid(const kesta_cmssignerid *v);
KESTA_EXPORT kesta_cmssignerinfo *kesta_cmssignerinfo_new(kesta_asn1_integer *version, kesta_cmssignerid *sid,
                                                          kesta_x509algoid *digest_algorithm,
                                                          kesta_asn1_list *signed_attrs,
                                                          kesta_x509algoid *signature_algorithm,
                                                          kesta_asn1_octetstring *signature,
                                                          kesta_asn1_list *unsigned_attrs);
KESTA_EXPORT kesta_asn1_integer *kesta_cmssignerinfo_getversion(const kesta_cmssignerinfo *v);
KESTA_EXPORT kesta_cmssignerid *kesta_cmssignerinfo_getsid(const kesta_cmssignerinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmssignerinfo_getdigestalgo(const kesta_cmssignerinfo *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmssignerinfo_getsignattrs(const kesta_cmssignerinfo *v);
KESTA_EXPORT int kesta_cmssignerinfo_hassignattrs(const kesta_cmssignerinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmssignerinfo_getsignalgo(const kesta_cmssignerinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmssignerinfo_getsignature(const kesta_cmssignerinfo *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmssignerinfo_getunsignattrs(const kesta_cmssignerinfo *v);
KESTA_EXPORT int kesta_cmssignerinfo_hasunsignattrs(const kesta_cmssignerinfo *v);

/* Certificate choices and SignedData. Types 133 (PKCS #7) and 134 (CMS)
 * share the record; type 134 also requires a present encapsulated content
 * to be a universal OCTET STRING (KESTA_ASN1_ERR_NOT_CMS_SIGNEDDATA). */
KESTA_EXPORT kesta_cmsothercertformat *kesta_cmsothercertformat_new(kesta_asn1_oid *format, kesta_asn1_any *cert);
KESTA_EXPORT kesta_asn1_oid *kesta_cmsothercertformat_getformat(const kesta_cmsothercertformat *v);
KESTA_EXPORT kesta_asn1_any *kesta_cmsothercertformat_getothercert(const kesta_cmsothercertformat *v);
KESTA_EXPORT kesta_cmsotherrevinfoformat *kesta_cmsotherrevinfoformat_new(kesta_asn1_oid *format,
                                                                          kesta_asn1_any *info);
KESTA_EXPORT kesta_asn1_oid *kesta_cmsotherrevinfoformat_getformat(const kesta_cmsotherrevinfoformat *v);
KESTA_EXPORT kesta_asn1_any *kesta_cmsotherrevinfoformat_getotherrevinfo(const kesta_cmsotherrevinfoformat *v);
KESTA_EXPORT kesta_cmscertchoice *kesta_cmscertchoice_newx509pubkeycert(kesta_x509pubkeycert *cert);
KESTA_EXPORT kesta_cmscertchoice *kesta_cmscertchoice_newothercert(kesta_cmsothercertformat *other);
KESTA_EXPORT int kesta_cmscertchoice_gettype(const kesta_cmscertchoice *v);
KESTA_EXPORT kesta_x509pubkeycert *kesta_cmscertchoice_getx509pubkeycert(const kesta_cmscertchoice *v);
KESTA_EXPORT kesta_cmsothercertformat *kesta_cmscertchoice_getothercert(const kesta_cmscertchoice *v);
KESTA_EXPORT kesta_cmsrevinfochoice *kesta_cmsrevinfochoice_newcrl(kesta_x509crl *crl);
KESTA_EXPORT kesta_cmsrevinfochoice *kesta_cmsrevinfochoice_newotherrevinfo(kesta_cmsotherrevinfoformat *other);
KESTA_EXPORT int kesta_cmsrevinfochoice_gettype(const kesta_cmsrevinfochoice *v);
KESTA_EXPORT kesta_x509crl *kesta_cmsrevinfochoice_getcrl(const kesta_cmsrevinfochoice *v);
KESTA_EXPORT kesta_cmsotherrevinfoformat *kesta_cmsrevinfochoice_getotherrevinfo(const kesta_cmsrevinfochoice *v);
/* digest_algorithms: list of AlgorithmIdentifier; certificates: list of
 * CertificateChoices; crls: list of RevocationInfoChoice; signer_infos:
 * list of SignerInfo. */
KESTA_EXPORT kesta_pkcs7signeddata *kesta_pkcs7signeddata_new(kesta_asn1_integer *version,
                                                              kesta_asn1_list *digest_algorithms,
                                                              kesta_pkcs7contentinfo *content_info,
                                                              kesta_asn1_list *certificates, kesta_asn1_list *crls,
                                                              kesta_asn1_list *signer_infos);
KESTA_EXPORT kesta_asn1_integer *kesta_pkcs7signeddata_getversion(const kesta_pkcs7signeddata *v);
KESTA_EXPORT kesta_asn1_list *kesta_pkcs7signeddata_getdigestalgos(const kesta_pkcs7signeddata *v);
KESTA_EXPORT kesta_pkcs7contentinfo *kesta_pkcs7signeddata_getcontentinfo(const kesta_pkcs7signeddata *v);
KESTA_EXPORT kesta_asn1_list *kesta_pkcs7signeddata_getcerts(const kesta_pkcs7signeddata *v);
KESTA_EXPORT int kesta_pkcs7signeddata_hascerts(const kesta_pkcs7signeddata *v);
KESTA_EXPORT kesta_asn1_list *kesta_pkcs7signeddata_getcrls(const kesta_pkcs7signeddata *v);
KESTA_EXPORT int kesta_pkcs7signeddata_hascrls(const kesta_pkcs7signeddata *v);
KESTA_EXPORT kesta_asn1_list *kesta_pkcs7signeddata_getsignerinfos(const kesta_pkcs7signeddata *v);

/* Key-agreement, KEK, password and other recipient infos. */
KESTA_EXPORT kesta_cmsorgidorkey *kesta_cmsorgidorkey_newissuersn(kesta_cmsissuerandsn *issuersn);
KESTA_EXPORT kesta_cmsorgidorkey *kesta_cmsorgidorkey_newsubkeyid(kesta_asn1_octetstring *keyid);
KESTA_EXPORT kesta_cmsorgidorkey *kesta_cmsorgidorkey_neworgkey(kesta_x509subjpubkeyinfo *key);
KESTA_EXPORT int kesta_cmsorgidorkey_gettype(const kesta_cmsorgidorkey *v);
KESTA_EXPORT kesta_cmsissuerandsn *kesta_cmsorgidorkey_getissuersn(const kesta_cmsorgidorkey *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmsorgidorkey_getsubkeyid(const kesta_cmsorgidorkey *v);
KESTA_EXPORT kesta_x509subjpubkeyinfo *kesta_cmsorgidorkey_getorgkey(const kesta_cmsorgidorkey *v);
KESTA_EXPORT kesta_cmsotherkeyattr *kesta_cmsotherkeyattr_new(kesta_asn1_oid *id, kesta_asn1_any *attr);
KESTA_EXPORT kesta_asn1_oid *kesta_cmsotherkeyattr_getattrid(const kesta_cmsotherkeyattr *v);
KESTA_EXPORT kesta_asn1_any *kesta_cmsotherkeyattr_getattrvalue(const kesta_cmsotherkeyattr *v);
KESTA_EXPORT int kesta_cmsotherkeyattr_hasattrvalue(const kesta_cmsotherkeyattr *v);
KESTA_EXPORT kesta_cmsrecipientkeyid *kesta_cmsrecipientkeyid_new(kesta_asn1_octetstring *keyid,
                                                                  kesta_asn1_time *date,
                                                                  kesta_cmsotherkeyattr *other);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmsrecipientkeyid_getsubkeyid(const kesta_cmsrecipientkeyid *v);
KESTA_EXPORT kesta_asn1_time *kesta_cmsrecipientkeyid_getdate(const kesta_cmsrecipientkeyid *v);
KESTA_EXPORT int kesta_cmsrecipientkeyid_hasdate(const kesta_cmsrecipientkeyid *v);
KESTA_EXPORT kesta_cmsotherkeyattr *kesta_cmsrecipientkeyid_getotherattr(const kesta_cmsrecipientkeyid *v);
KESTA_EXPORT int kesta_cmsrecipientkeyid_hasotherattr(const kesta_cmsrecipientkeyid *v);
KESTA_EXPORT kesta_cmskeyagreerecipientid *kesta_cmskeyagreerecipientid_newissuersn(kesta_cmsissuerandsn *issuersn);
KESTA_EXPORT kesta_cmskeyagreerecipientid *kesta_cmskeyagreerecipientid_newrkeyid(kesta_cmsrecipientkeyid *rkeyid);
KESTA_EXPORT int kesta_cmskeyagreerecipientid_gettype(const kesta_cmskeyagreerecipientid *v);
KESTA_EXPORT kesta_cmsissuerandsn *kesta_cmskeyagreerecipientid_getissuersn(const kesta_cmskeyagreerecipientid *v);
KESTA_EXPORT kesta_cmsrecipientkeyid *kesta_cmskeyagreerecipientid_getrkeyid(const kesta_cmskeyagreerecipientid *v);
KESTA_EXPORT kesta_cmsrecipientenckey *kesta_cmsrecipientenckey_new(kesta_cmskeyagreerecipientid *rid,
                                                                    kesta_asn1_octetstring *encrypted_key);
KESTA_EXPORT kesta_cmskeyagreerecipientid *kesta_cmsrecipientenckey_getid(const kesta_cmsrecipientenckey *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmsrecipientenckey_getenckey(const kesta_cmsrecipientenckey *v);
/* encrypted_keys: list of RecipientEncryptedKey. */
KESTA_EXPORT kesta_cmskeyagreerecipientinfo *kesta_cmskeyagreerecipientinfo_new(
    kesta_asn1_integer *version, kesta_cmsorgidorkey *originator, kesta_asn1_octetstring *ukm,
    kesta_x509algoid *key_encryption_algorithm, kesta_asn1_list *encrypted_keys);
KESTA_EXPORT kesta_asn1_integer *kesta_cmskeyagreerecipientinfo_getversion(const kesta_cmskeyagreerecipientinfo *v);
KESTA_EXPORT kesta_cmsorgidorkey *kesta_cmskeyagreerecipientinfo_getoriginator(const kesta_cmskeyagreerecipientinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmskeyagreerecipientinfo_getukm(const kesta_cmskeyagreerecipientinfo *v);
KESTA_EXPORT int kesta_cmskeyagreerecipientinfo_hasukm(const kesta_cmskeyagreerecipientinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmskeyagreerecipientinfo_getencalgo(const kesta_cmskeyagreerecipientinfo *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmskeyagreerecipientinfo_getenckeys(const kesta_cmskeyagreerecipientinfo *v);
KESTA_EXPORT kesta_cmskekrecipientinfo *kesta_cmskekrecipientinfo_new(kesta_asn1_integer *version,
                                                                      kesta_cmsrecipientkeyid *kekid,
                                                                      kesta_x509algoid *key_encryption_algorithm,
                                                                      kesta_asn1_octetstring *encrypted_key);
KESTA_EXPORT kesta_asn1_integer *kesta_cmskekrecipientinfo_getversion(const kesta_cmskekrecipientinfo *v);
KESTA_EXPORT kesta_cmsrecipientkeyid *kesta_cmskekrecipientinfo_getkekid(const kesta_cmskekrecipientinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmskekrecipientinfo_getencalgo(const kesta_cmskekrecipientinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmskekrecipientinfo_getenckey(const kesta_cmskekrecipientinfo *v);
KESTA_EXPORT kesta_cmspwdrecipientinfo *kesta_cmspwdrecipientinfo_new(kesta_asn1_integer *version,
                                                                      kesta_x509algoid *key_derivation_algorithm,
                                                                      kesta_x509algoid *key_encryption_algorithm,
                                                                      kesta_asn1_octetstring *encrypted_key);
KESTA_EXPORT kesta_asn1_integer *kesta_cmspwdrecipientinfo_getversion(const kesta_cmspwdrecipientinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmspwdrecipientinfo_getderivalgo(const kesta_cmspwdrecipientinfo *v);
KESTA_EXPORT int kesta_cmspwdrecipientinfo_hasderivalgo(const kesta_cmspwdrecipientinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmspwdrecipientinfo_getencalgo(const kesta_cmspwdrecipientinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmspwdrecipientinfo_getenckey(const kesta_cmspwdrecipientinfo *v);
KESTA_EXPORT kesta_cmsotherrecipientinfo *kesta_cmsotherrecipientinfo_new(kesta_asn1_oid *type, kesta_asn1_any *value);
KESTA_EXPORT kesta_asn1_oid *kesta_cmsotherrecipientinfo_gettype(const kesta_cmsotherrecipientinfo *v);
KESTA_EXPORT kesta_asn1_any *kesta_cmsotherrecipientinfo_getvalue(const kesta_cmsotherrecipientinfo *v);

/* Enveloped and encrypted data. rid is a SignerIdentifier; recipient_infos
 * is a list of RecipientInfo; certs and crls as for SignedData. */
KESTA_EXPORT kesta_cmskeytransrecipientinfo *kesta_cmskeytransrecipientinfo_new(
    kesta_asn1_integer *version, kesta_cmssignerid *rid, kesta_x509algoid *key_encryption_algorithm,
    kesta_asn1_octetstring *encrypted_key);
KESTA_EXPORT kesta_asn1_integer *kesta_cmskeytransrecipientinfo_getversion(const kesta_cmskeytransrecipientinfo *v);
KESTA_EXPORT kesta_cmssignerid *kesta_cmskeytransrecipientinfo_getrid(const kesta_cmskeytransrecipientinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmskeytransrecipientinfo_getencalgo(const kesta_cmskeytransrecipientinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmskeytransrecipientinfo_getenckey(const kesta_cmskeytransrecipientinfo *v);
KESTA_EXPORT kesta_cmsrecipientinfo *kesta_cmsrecipientinfo_newktri(kesta_cmskeytransrecipientinfo *ktri);
KESTA_EXPORT kesta_cmsrecipientinfo *kesta_cmsrecipientinfo_newkari(kesta_cmskeyagreerecipientinfo *kari);
KESTA_EXPORT kesta_cmsrecipientinfo *kesta_cmsrecipientinfo_newkekri(kesta_cmskekrecipientinfo *kekri);
KESTA_EXPORT kesta_cmsrecipientinfo *kesta_cmsrecipientinfo_newpwri(kesta_cmspwdrecipientinfo *pwri);
KESTA_EXPORT kesta_cmsrecipientinfo *kesta_cmsrecipientinfo_newori(kesta_cmsotherrecipientinfo *ori);
KESTA_EXPORT int kesta_cmsrecipientinfo_gettype(const kesta_cmsrecipientinfo *v);
KESTA_EXPORT kesta_cmskeytransrecipientinfo *kesta_cmsrecipientinfo_getktri(const kesta_cmsrecipientinfo *v);
KESTA_EXPORT kesta_cmskeyagreerecipientinfo *kesta_cmsrecipientinfo_getkari(const kesta_cmsrecipientinfo *v);
KESTA_EXPORT kesta_cmskekrecipientinfo *kesta_cmsrecipientinfo_getkekri(const kesta_cmsrecipientinfo *v);
KESTA_EXPORT kesta_cmspwdrecipientinfo *kesta_cmsrecipientinfo_getpwri(const kesta_cmsrecipientinfo *v);
KESTA_EXPORT kesta_cmsotherrecipientinfo *kesta_cmsrecipientinfo_getori(const kesta_cmsrecipientinfo *v);
KESTA_EXPORT kesta_cmsencryptedcontentinfo *kesta_cmsencryptedcontentinfo_new(kesta_asn1_oid *type,
                                                                              kesta_x509algoid *algorithm,
                                                                              kesta_asn1_octetstring *content);
KESTA_EXPORT kesta_asn1_oid *kesta_cmsencryptedcontentinfo_gettype(const kesta_cmsencryptedcontentinfo *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmsencryptedcontentinfo_getalgo(const kesta_cmsencryptedcontentinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmsencryptedcontentinfo_getenccontent(const kesta_cmsencryptedcontentinfo *v);
KESTA_EXPORT int kesta_cmsencryptedcontentinfo_hasenccontent(const kesta_cmsencryptedcontentinfo *v);
KESTA_EXPORT kesta_cmsencrypteddata *kesta_cmsencrypteddata_new(kesta_asn1_integer *version,
                                                                kesta_cmsencryptedcontentinfo *info,
                                                                kesta_asn1_list *attrs);
KESTA_EXPORT kesta_asn1_integer *kesta_cmsencrypteddata_getversion(const kesta_cmsencrypteddata *v);
KESTA_EXPORT kesta_cmsencryptedcontentinfo *kesta_cmsencrypteddata_getencinfo(const kesta_cmsencrypteddata *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmsencrypteddata_getattrs(const kesta_cmsencrypteddata *v);
KESTA_EXPORT int kesta_cmsencrypteddata_hasattrs(const kesta_cmsencrypteddata *v);
KESTA_EXPORT kesta_cmsoriginatorinfo *kesta_cmsoriginatorinfo_new(kesta_asn1_list *certs, kesta_asn1_list *crls);
KESTA_EXPORT kesta_asn1_list *kesta_cmsoriginatorinfo_getcerts(const kesta_cmsoriginatorinfo *v);
KESTA_EXPORT int kesta_cmsoriginatorinfo_hascerts(const kesta_cmsoriginatorinfo *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmsoriginatorinfo_getcrls(const kesta_cmsoriginatorinfo *v);
KESTA_EXPORT int kesta_cmsoriginatorinfo_hascrls(const kesta_cmsoriginatorinfo *v);
KESTA_EXPORT kesta_cmsenvelopeddata *kesta_cmsenvelopeddata_new(kesta_asn1_integer *version,
                                                                kesta_cmsoriginatorinfo *originator,
                                                                kesta_asn1_list *recipient_infos,
                                                                kesta_cmsencryptedcontentinfo *info,
                                                                kesta_asn1_list *attrs);
KESTA_EXPORT kesta_asn1_integer *kesta_cmsenvelopeddata_getversion(const kesta_cmsenvelopeddata *v);
KESTA_EXPORT kesta_cmsoriginatorinfo *kesta_cmsenvelopeddata_getoriginator(const kesta_cmsenvelopeddata *v);
KESTA_EXPORT int kesta_cmsenvelopeddata_hasoriginator(const kesta_cmsenvelopeddata *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmsenvelopeddata_getrecipinfos(const kesta_cmsenvelopeddata *v);
KESTA_EXPORT kesta_cmsencryptedcontentinfo *kesta_cmsenvelopeddata_getencinfo(const kesta_cmsenvelopeddata *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmsenvelopeddata_getattrs(const kesta_cmsenvelopeddata *v);
KESTA_EXPORT int kesta_cmsenvelopeddata_hasattrs(const kesta_cmsenvelopeddata *v);

/* Authenticated data. */
KESTA_EXPORT kesta_cmsauthdata *kesta_cmsauthdata_new(kesta_asn1_integer *version, kesta_cmsoriginatorinfo *originator,
                                                      kesta_asn1_list *recipient_infos, kesta_x509algoid *mac_algorithm,
                                                      kesta_x509algoid *digest_algorithm,
                                                      kesta_cmsencapsulatedcontentinfo *content,
                                                      kesta_asn1_list *auth_attrs, kesta_asn1_octetstring *mac,
                                                      kesta_asn1_list *unauth_attrs);
KESTA_EXPORT kesta_asn1_integer *kesta_cmsauthdata_getversion(const kesta_cmsauthdata *v);
KESTA_EXPORT kesta_cmsoriginatorinfo *kesta_cmsauthdata_getoriginator(const kesta_cmsauthdata *v);
KESTA_EXPORT int kesta_cmsauthdata_hasoriginator(const kesta_cmsauthdata *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmsauthdata_getrecipinfos(const kesta_cmsauthdata *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmsauthdata_getmacalgo(const kesta_cmsauthdata *v);
KESTA_EXPORT kesta_x509algoid *kesta_cmsauthdata_gethashalgo(const kesta_cmsauthdata *v);
KESTA_EXPORT int kesta_cmsauthdata_hashashalgo(const kesta_cmsauthdata *v);
KESTA_EXPORT kesta_cmsencapsulatedcontentinfo *kesta_cmsauthdata_getencapinfo(const kesta_cmsauthdata *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmsauthdata_getauthatrrs(const kesta_cmsauthdata *v);
KESTA_EXPORT int kesta_cmsauthdata_hasauthatrrs(const kesta_cmsauthdata *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_cmsauthdata_getmac(const kesta_cmsauthdata *v);
KESTA_EXPORT kesta_asn1_list *kesta_cmsauthdata_getunauthatrrs(const kesta_cmsauthdata *v);
KESTA_EXPORT int kesta_cmsauthdata_hasunauthatrrs(const kesta_cmsauthdata *v);

/* RFC 2631 KeySpecificInfo and OtherInfo: the DER of an OtherInfo is the
 * input of the X9.42 key derivation. */
KESTA_EXPORT kesta_dhkeyspecinfo *kesta_dhkeyspecinfo_new(kesta_asn1_oid *algorithm, kesta_asn1_octetstring *counter);
KESTA_EXPORT kesta_asn1_oid *kesta_dhkeyspecinfo_getalgo(const kesta_dhkeyspecinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_dhkeyspecinfo_getcount(const kesta_dhkeyspecinfo *v);
KESTA_EXPORT kesta_dhotherinfo *kesta_dhotherinfo_new(kesta_dhkeyspecinfo *key_info, kesta_asn1_octetstring *party_a_info,
                                                      kesta_asn1_octetstring *supp_pub_info);
KESTA_EXPORT kesta_dhkeyspecinfo *kesta_dhotherinfo_getkeyspec(const kesta_dhotherinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_dhotherinfo_getpartyainfo(const kesta_dhotherinfo *v);
KESTA_EXPORT int kesta_dhotherinfo_haspartyainfo(const kesta_dhotherinfo *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_dhotherinfo_getsupppubinfo(const kesta_dhotherinfo *v);

/* === OCSP requests and responses (KESTA_ASN1_OCSP) ===================== */

/* Constructors copy their arguments (NULL on a missing required argument or
 * any failure); getters lend members (NULL for a NULL value or an absent
 * member). An OCSPRequest and a BasicOCSPResponse keep the octets of their
 * TBSRequest / ResponseData as read or as first written and write them back
 * unchanged. */
typedef struct kesta_ocsp_certid kesta_ocsp_certid;
typedef struct kesta_ocsp_request kesta_ocsp_request;
typedef struct kesta_ocsp_tbsrequest kesta_ocsp_tbsrequest;
typedef struct kesta_ocsp_signature kesta_ocsp_signature;
typedef struct kesta_ocsp_ocsprequest kesta_ocsp_ocsprequest;
typedef struct kesta_ocsp_responsebytes kesta_ocsp_responsebytes;
typedef struct kesta_ocsp_ocspresponse kesta_ocsp_ocspresponse;
typedef struct kesta_ocsp_responderid kesta_ocsp_responderid;
typedef struct kesta_ocsp_revokedinfo kesta_ocsp_revokedinfo;
typedef struct kesta_ocsp_certstatus kesta_ocsp_certstatus;
typedef struct kesta_ocsp_singleresponse kesta_ocsp_singleresponse;
typedef struct kesta_ocsp_responsedata kesta_ocsp_responsedata;
typedef struct kesta_ocsp_basicocspresponse kesta_ocsp_basicocspresponse;
typedef struct kesta_ocsp_crlid kesta_ocsp_crlid;

KESTA_EXPORT kesta_ocsp_certid *kesta_ocsp_certid_new(kesta_x509algoid *hash_algorithm,
                                                      kesta_asn1_octetstring *issuer_name_hash,
                                                      kesta_asn1_octetstring *issuer_key_hash,
                                                      kesta_asn1_integer *serial);
KESTA_EXPORT kesta_x509algoid *kesta_ocsp_certid_gethashalgo(const kesta_ocsp_certid *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_ocsp_certid_getissuernamehash(const kesta_ocsp_certid *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_ocsp_certid_getissuerkeyhash(const kesta_ocsp_certid *v);
KESTA_EXPORT kesta_asn1_integer *kesta_ocsp_certid_getsn(const kesta_ocsp_certid *v);
/* extensions: a list of Extension, or NULL. */
KESTA_EXPORT kesta_ocsp_request *kesta_ocsp_request_new(kesta_ocsp_certid *cert, kesta_asn1_list *extensions);
KESTA_EXPORT kesta_ocsp_certid *kesta_ocsp_request_getcertid(const kesta_ocsp_request *v);
KESTA_EXPORT kesta_asn1_list *kesta_ocsp_request_getexts(const kesta_ocsp_request *v);
/* version NULL stores INTEGER 0, which is left out when written; requests is a list of Request. */
KESTA_EXPORT kesta_ocsp_tbsrequest *kesta_ocsp_tbsrequest_new(kesta_asn1_integer *version,
                                                              kesta_x509generalname *requestor,
                                                              kesta_asn1_list *requests,
                                                              kesta_asn1_list *extensions);
KESTA_EXPORT kesta_asn1_integer *kesta_ocsp_tbsrequest_getversion(const kesta_ocsp_tbsrequest *v);
KESTA_EXPORT kesta_x509generalname *kesta_ocsp_tbsrequest_getname(const kesta_ocsp_tbsrequest *v);
KESTA_EXPORT kesta_asn1_list *kesta_ocsp_tbsrequest_getreqlist(const kesta_ocsp_tbsrequest *v);
KESTA_EXPORT kesta_asn1_list *kesta_ocsp_tbsrequest_getexts(const kesta_ocsp_tbsrequest *v);
/* certs: a list of Certificate, or NULL (an empty list is written as A0 02 30 00). */
KESTA_EXPORT kesta_ocsp_signature *kesta_ocsp_signature_new(kesta_x509algoid *algorithm,
                                                            kesta_asn1_bitstring *signature, kesta_asn1_list *certs);
KESTA_EXPORT kesta_x509algoid *kesta_ocsp_signature_getsignalgo(const kesta_ocsp_signature *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_ocsp_signature_getsignature(const kesta_ocsp_signature *v);
KESTA_EXPORT kesta_asn1_list *kesta_ocsp_signature_getcerts(const kesta_ocsp_signature *v);
KESTA_EXPORT kesta_ocsp_ocsprequest *kesta_ocsp_ocsprequest_new(kesta_ocsp_tbsrequest *tbs,
                                                                kesta_ocsp_signature *signature);
KESTA_EXPORT kesta_ocsp_tbsrequest *kesta_ocsp_ocsprequest_gettbs(const kesta_ocsp_ocsprequest *v);
KESTA_EXPORT kesta_ocsp_signature *kesta_ocsp_ocsprequest_getsignature(const kesta_ocsp_ocsprequest *v);

KESTA_EXPORT kesta_ocsp_responsebytes *kesta_ocsp_responsebytes_new(kesta_asn1_oid *type,
                                                                    kesta_asn1_octetstring *response);
KESTA_EXPORT kesta_asn1_oid *kesta_ocsp_responsebytes_gettype(const kesta_ocsp_responsebytes *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_ocsp_responsebytes_getresponse(const kesta_ocsp_responsebytes *v);
/* status: an ENUMERATED (any value). */
KESTA_EXPORT kesta_ocsp_ocspresponse *kesta_ocsp_ocspresponse_new(kesta_asn1_integer *status,
                                                                  kesta_ocsp_responsebytes *bytes);
KESTA_EXPORT kesta_asn1_integer *kesta_ocsp_ocspresponse_getstatus(const kesta_ocsp_ocspresponse *v);
KESTA_EXPORT kesta_ocsp_responsebytes *kesta_ocsp_ocspresponse_getresponse(const kesta_ocsp_ocspresponse *v);
/* ResponderID: alternative 1 byName [1], 2 byKey [2]; gettype -1 for NULL. */
KESTA_EXPORT kesta_ocsp_responderid *kesta_ocsp_responderid_newname(kesta_x500name *name);
KESTA_EXPORT kesta_ocsp_responderid *kesta_ocsp_responderid_newkeyhash(kesta_asn1_octetstring *key_hash);
KESTA_EXPORT int32_t kesta_ocsp_responderid_gettype(const kesta_ocsp_responderid *v);
KESTA_EXPORT kesta_x500name *kesta_ocsp_responderid_getname(const kesta_ocsp_responderid *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_ocsp_responderid_getkeyhash(const kesta_ocsp_responderid *v);
/* reason: an ENUMERATED CRLReason, or NULL. */
KESTA_EXPORT kesta_ocsp_revokedinfo *kesta_ocsp_revokedinfo_new(kesta_asn1_time *time, kesta_asn1_integer *reason);
KESTA_EXPORT kesta_asn1_time *kesta_ocsp_revokedinfo_gettime(const kesta_ocsp_revokedinfo *v);
KESTA_EXPORT kesta_asn1_integer *kesta_ocsp_revokedinfo_getreason(const kesta_ocsp_revokedinfo *v);
/* CertStatus: alternative 0 good (80 00), 1 revoked (A1 ...), 2 unknown (82 00); gettype -1 for NULL. */
KESTA_EXPORT kesta_ocsp_certstatus *kesta_ocsp_certstatus_newgood(void);
KESTA_EXPORT kesta_ocsp_certstatus *kesta_ocsp_certstatus_newunknown(void);
KESTA_EXPORT kesta_ocsp_certstatus *kesta_ocsp_certstatus_newrevoked(kesta_ocsp_revokedinfo *revoked);
KESTA_EXPORT int32_t kesta_ocsp_certstatus_gettype(const kesta_ocsp_certstatus *v);
KESTA_EXPORT kesta_ocsp_revokedinfo *kesta_ocsp_certstatus_getrevoked(const kesta_ocsp_certstatus *v);
KESTA_EXPORT kesta_ocsp_singleresponse *kesta_ocsp_singleresponse_new(kesta_ocsp_certid *cert,
                                                                      kesta_ocsp_certstatus *status,
                                                                      kesta_asn1_time *this_update,
                                                                      kesta_asn1_time *next_update,
                                                                      kesta_asn1_list *extensions);
KESTA_EXPORT kesta_ocsp_certid *kesta_ocsp_singleresponse_getcertid(const kesta_ocsp_singleresponse *v);
KESTA_EXPORT kesta_ocsp_certstatus *kesta_ocsp_singleresponse_getcertstatus(const kesta_ocsp_singleresponse *v);
KESTA_EXPORT kesta_asn1_time *kesta_ocsp_singleresponse_getthisupdate(const kesta_ocsp_singleresponse *v);
KESTA_EXPORT kesta_asn1_time *kesta_ocsp_singleresponse_getnextupdate(const kesta_ocsp_singleresponse *v);
KESTA_EXPORT kesta_asn1_list *kesta_ocsp_singleresponse_getexts(const kesta_ocsp_singleresponse *v);
/* version NULL stores INTEGER 0; responses is a list of SingleResponse. */
KESTA_EXPORT kesta_ocsp_responsedata *kesta_ocsp_responsedata_new(kesta_asn1_integer *version,
                                                                  kesta_ocsp_responderid *responder,
                                                                  kesta_asn1_time *produced_at,
                                                                  kesta_asn1_list *responses,
                                                                  kesta_asn1_list *extensions);
KESTA_EXPORT kesta_asn1_integer *kesta_ocsp_responsedata_getversion(const kesta_ocsp_responsedata *v);
KESTA_EXPORT kesta_ocsp_responderid *kesta_ocsp_responsedata_getrespid(const kesta_ocsp_responsedata *v);
KESTA_EXPORT kesta_asn1_time *kesta_ocsp_responsedata_getproducedat(const kesta_ocsp_responsedata *v);
KESTA_EXPORT kesta_asn1_list *kesta_ocsp_responsedata_getresponses(const kesta_ocsp_responsedata *v);
KESTA_EXPORT kesta_asn1_list *kesta_ocsp_responsedata_getexts(const kesta_ocsp_responsedata *v);
KESTA_EXPORT kesta_ocsp_basicocspresponse *kesta_ocsp_basicocspresponse_new(kesta_ocsp_responsedata *tbs,
                                                                            kesta_x509algoid *algorithm,
                                                                            kesta_asn1_bitstring *signature,
                                                                            kesta_asn1_list *certs);
KESTA_EXPORT kesta_ocsp_responsedata *kesta_ocsp_basicocspresponse_gettbs(const kesta_ocsp_basicocspresponse *v);
KESTA_EXPORT kesta_x509algoid *kesta_ocsp_basicocspresponse_getsignalgo(const kesta_ocsp_basicocspresponse *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_ocsp_basicocspresponse_getsignature(const kesta_ocsp_basicocspresponse *v);
KESTA_EXPORT kesta_asn1_list *kesta_ocsp_basicocspresponse_getcerts(const kesta_ocsp_basicocspresponse *v);
/* The octets of the ResponseData the signature covers (made and kept first
 * when none are kept): buffer NULL stores the count in *length and returns
 * 1; a buffer shorter than the count stores it and returns 0. */
KESTA_EXPORT int kesta_ocsp_basicocspresponse_gettbsocts(kesta_ocsp_basicocspresponse *v, unsigned char *buffer,
                                                         int32_t *length);
/* In place, as kesta_x509pubkeycert_tbsref. */
KESTA_EXPORT const unsigned char *kesta_ocsp_basicocspresponse_tbsref(kesta_ocsp_basicocspresponse *v,
                                                                      int32_t *length);
/* Every argument optional: url an IA5String, number an INTEGER, time a GeneralizedTime. */
KESTA_EXPORT kesta_ocsp_crlid *kesta_ocsp_crlid_new(kesta_asn1_string *url, kesta_asn1_integer *number,
                                                    kesta_asn1_time *time);
KESTA_EXPORT kesta_asn1_string *kesta_ocsp_crlid_geturl(const kesta_ocsp_crlid *v);
KESTA_EXPORT kesta_asn1_integer *kesta_ocsp_crlid_getnum(const kesta_ocsp_crlid *v);
KESTA_EXPORT kesta_asn1_time *kesta_ocsp_crlid_gettime(const kesta_ocsp_crlid *v);

/* === EC and SM2 key structures (KESTA_ASN1_ECC) ======================== */

/* EcpkParameters: alternative 1 explicit parameters (raw elements, only from
 * decoding), 2 namedCurve, 3 implicitlyCA. */
typedef struct kesta_ecpkparameters kesta_ecpkparameters;
typedef struct kesta_ecprivatekey kesta_ecprivatekey;
typedef struct kesta_sm2cipher kesta_sm2cipher;
typedef struct kesta_sm2envelopedkey kesta_sm2envelopedkey;
typedef struct kesta_rsaenvelopedkeypair kesta_rsaenvelopedkeypair;
/* InnerEnvelopedKeyPair: alternative 1 RSA under [1], 2 SM2 under [0]. */
typedef struct kesta_innerenvelopedkeypair kesta_innerenvelopedkeypair;
typedef struct kesta_envelopedkeypair kesta_envelopedkeypair;

KESTA_EXPORT kesta_ecpkparameters *kesta_ecpkparameters_new_namedcurve(kesta_asn1_oid *curve);
KESTA_EXPORT kesta_ecpkparameters *kesta_ecpkparameters_new_implicitlyca(void);
/* Stores the alternative number and returns 1; 0 when an argument is NULL. */
KESTA_EXPORT int kesta_ecpkparameters_gettype(const kesta_ecpkparameters *v, int32_t *type);
KESTA_EXPORT kesta_asn1_oid *kesta_ecpkparameters_namedcurve(const kesta_ecpkparameters *v);
KESTA_EXPORT kesta_ecprivatekey *kesta_ecprivatekey_new(kesta_asn1_integer *version,
                                                        kesta_asn1_octetstring *private_key,
                                                        kesta_ecpkparameters *parameters,
                                                        kesta_asn1_bitstring *public_key);
KESTA_EXPORT kesta_asn1_integer *kesta_ecprivatekey_getversion(const kesta_ecprivatekey *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_ecprivatekey_getprivkey(const kesta_ecprivatekey *v);
KESTA_EXPORT kesta_ecpkparameters *kesta_ecprivatekey_getparam(const kesta_ecprivatekey *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_ecprivatekey_getpubkey(const kesta_ecprivatekey *v);
/* SM2Cipher: C1 = (x, y), C3 = hash, C2 = ciphertext, written in that order. */
KESTA_EXPORT kesta_sm2cipher *kesta_sm2cipher_new(kesta_asn1_integer *x, kesta_asn1_integer *y,
                                                  kesta_asn1_octetstring *hash, kesta_asn1_octetstring *ciphertext);
KESTA_EXPORT kesta_asn1_integer *kesta_sm2cipher_getx(const kesta_sm2cipher *v);
KESTA_EXPORT kesta_asn1_integer *kesta_sm2cipher_gety(const kesta_sm2cipher *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_sm2cipher_gethash(const kesta_sm2cipher *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_sm2cipher_getciphertext(const kesta_sm2cipher *v);
KESTA_EXPORT kesta_sm2envelopedkey *kesta_sm2envelopedkey_new(kesta_x509algoid *algorithm,
                                                              kesta_sm2cipher *encrypted_key,
                                                              kesta_asn1_bitstring *public_key,
                                                              kesta_asn1_bitstring *encrypted_private_key);
KESTA_EXPORT kesta_x509algoid *kesta_sm2envelopedkey_getsymalgid(const kesta_sm2envelopedkey *v);
KESTA_EXPORT kesta_sm2cipher *kesta_sm2envelopedkey_getsymencryptedkey(const kesta_sm2envelopedkey *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_sm2envelopedkey_getsm2publickey(const kesta_sm2envelopedkey *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_sm2envelopedkey_getsm2encryptedprivatekey(const kesta_sm2envelopedkey *v);
KESTA_EXPORT kesta_rsaenvelopedkeypair *kesta_rsaenvelopedkeypair_new(kesta_x509algoid *algorithm,
                                                                      kesta_asn1_octetstring *encrypted_key,
                                                                      kesta_rsapubkey *public_key,
                                                                      kesta_asn1_octetstring *encrypted_private_key);
KESTA_EXPORT kesta_x509algoid *kesta_rsaenvelopedkeypair_getsymalgid(const kesta_rsaenvelopedkeypair *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_rsaenvelopedkeypair_getsymencryptedkey(const kesta_rsaenvelopedkeypair *v);
KESTA_EXPORT kesta_rsapubkey *kesta_rsaenvelopedkeypair_getrsapublickey(const kesta_rsaenvelopedkeypair *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_rsaenvelopedkeypair_getrsaencryptedprivatekey(
    const kesta_rsaenvelopedkeypair *v);
KESTA_EXPORT kesta_innerenvelopedkeypair *kesta_innerenvelopedkeypair_newrsa(kesta_rsaenvelopedkeypair *rsa);
KESTA_EXPORT kesta_innerenvelopedkeypair *kesta_innerenvelopedkeypair_newsm2(kesta_sm2envelopedkey *sm2);
/* The alternative number, -1 for NULL. */
KESTA_EXPORT int32_t kesta_innerenvelopedkeypair_gettype(const kesta_innerenvelopedkeypair *v);
KESTA_EXPORT kesta_rsaenvelopedkeypair *kesta_innerenvelopedkeypair_getrsa(const kesta_innerenvelopedkeypair *v);
KESTA_EXPORT kesta_sm2envelopedkey *kesta_innerenvelopedkeypair_getsm2(const kesta_innerenvelopedkeypair *v);
KESTA_EXPORT kesta_envelopedkeypair *kesta_envelopedkeypair_new(kesta_x509subjpubkeyinfo *sign_public_key,
                                                                kesta_innerenvelopedkeypair *key_pair);
KESTA_EXPORT kesta_x509subjpubkeyinfo *kesta_envelopedkeypair_getsignpubkey(const kesta_envelopedkeypair *v);
KESTA_EXPORT kesta_innerenvelopedkeypair *kesta_envelopedkeypair_getenvkeypair(const kesta_envelopedkeypair *v);

/* === Time-stamp protocol structures (KESTA_ASN1_TSP) =================== */

/* MessageImprint (type 186) is a DigestInfo record: built with
 * kesta_pkcsdigistinfo_new and read with its getters. certReq and ordering
 * are never NULL in a record (FALSE when not given or not encoded). */
typedef struct kesta_tsp_timestampreq kesta_tsp_timestampreq;
typedef struct kesta_tsp_pkistatusinfo kesta_tsp_pkistatusinfo;
typedef struct kesta_tsp_timestampresp kesta_tsp_timestampresp;
typedef struct kesta_tsp_accuracy kesta_tsp_accuracy;
typedef struct kesta_tsp_tstinfo kesta_tsp_tstinfo;

KESTA_EXPORT kesta_tsp_timestampreq *kesta_tsp_timestampreq_new(kesta_asn1_integer *version,
                                                                kesta_pkcsdigistinfo *imprint,
                                                                kesta_asn1_oid *policy, kesta_asn1_integer *nonce,
                                                                kesta_asn1_boolean *cert_req,
                                                                kesta_asn1_list *extensions);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_timestampreq_getversion(const kesta_tsp_timestampreq *v);
KESTA_EXPORT kesta_pkcsdigistinfo *kesta_tsp_timestampreq_getmessageimprint(const kesta_tsp_timestampreq *v);
KESTA_EXPORT kesta_asn1_oid *kesta_tsp_timestampreq_getpolicy(const kesta_tsp_timestampreq *v);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_timestampreq_getnonce(const kesta_tsp_timestampreq *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_tsp_timestampreq_getcertreq(const kesta_tsp_timestampreq *v);
KESTA_EXPORT kesta_asn1_list *kesta_tsp_timestampreq_getexts(const kesta_tsp_timestampreq *v);
/* status_string: a PKIFreeText (list of UTF8String), or NULL. */
KESTA_EXPORT kesta_tsp_pkistatusinfo *kesta_tsp_pkistatusinfo_new(kesta_asn1_integer *status,
                                                                  kesta_asn1_list *status_string,
                                                                  kesta_asn1_bitstring *fail_info);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_pkistatusinfo_getstatus(const kesta_tsp_pkistatusinfo *v);
KESTA_EXPORT kesta_asn1_list *kesta_tsp_pkistatusinfo_getstatusstring(const kesta_tsp_pkistatusinfo *v);
KESTA_EXPORT kesta_asn1_bitstring *kesta_tsp_pkistatusinfo_getfailinfo(const kesta_tsp_pkistatusinfo *v);
KESTA_EXPORT kesta_tsp_timestampresp *kesta_tsp_timestampresp_new(kesta_tsp_pkistatusinfo *status,
                                                                  kesta_pkcs7contentinfo *token);
KESTA_EXPORT kesta_tsp_pkistatusinfo *kesta_tsp_timestampresp_getstatus(const kesta_tsp_timestampresp *v);
KESTA_EXPORT kesta_pkcs7contentinfo *kesta_tsp_timestampresp_gettoken(const kesta_tsp_timestampresp *v);
KESTA_EXPORT kesta_tsp_accuracy *kesta_tsp_accuracy_new(kesta_asn1_integer *seconds, kesta_asn1_integer *millis,
                                                        kesta_asn1_integer *micros);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_accuracy_getseconds(const kesta_tsp_accuracy *v);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_accuracy_getmillis(const kesta_tsp_accuracy *v);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_accuracy_getmicros(const kesta_tsp_accuracy *v);
KESTA_EXPORT kesta_tsp_tstinfo *kesta_tsp_tstinfo_new(kesta_asn1_integer *version, kesta_asn1_oid *policy,
                                                      kesta_pkcsdigistinfo *imprint, kesta_asn1_integer *serial,
                                                      kesta_asn1_time *gen_time, kesta_tsp_accuracy *accuracy,
                                                      kesta_asn1_boolean *ordering, kesta_asn1_integer *nonce,
                                                      kesta_x509generalname *tsa, kesta_asn1_list *extensions);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_tstinfo_getversion(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_asn1_oid *kesta_tsp_tstinfo_getpolicy(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_pkcsdigistinfo *kesta_tsp_tstinfo_getmessageimprint(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_tstinfo_getsn(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_asn1_time *kesta_tsp_tstinfo_getgentime(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_tsp_accuracy *kesta_tsp_tstinfo_getaccuracy(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_asn1_boolean *kesta_tsp_tstinfo_getordering(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_asn1_integer *kesta_tsp_tstinfo_getnonce(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_x509generalname *kesta_tsp_tstinfo_gettsaname(const kesta_tsp_tstinfo *v);
KESTA_EXPORT kesta_asn1_list *kesta_tsp_tstinfo_getexts(const kesta_tsp_tstinfo *v);

/* === ESS signing-certificate attributes (KESTA_ASN1_ESS) =============== */

/* An ESSCertIDv2 always holds a hash algorithm: SHA-256 without parameters
 * when none was given or encoded; any SHA-256 identifier is left out when
 * written. SigningCertificate and SigningCertificateV2 share one record and
 * its getters. */
typedef struct kesta_ess_issuerserial kesta_ess_issuerserial;
typedef struct kesta_ess_certid kesta_ess_certid;
typedef struct kesta_ess_certidv2 kesta_ess_certidv2;
typedef struct kesta_ess_signingcertificate kesta_ess_signingcertificate;

/* issuer: a GeneralNames list. */
KESTA_EXPORT kesta_ess_issuerserial *kesta_ess_issuerserial_new(kesta_asn1_list *issuer, kesta_asn1_integer *serial);
KESTA_EXPORT kesta_asn1_list *kesta_ess_issuerserial_getissuer(const kesta_ess_issuerserial *v);
KESTA_EXPORT kesta_asn1_integer *kesta_ess_issuerserial_getsn(const kesta_ess_issuerserial *v);
KESTA_EXPORT kesta_ess_certid *kesta_ess_certid_new(kesta_asn1_octetstring *hash,
                                                    kesta_ess_issuerserial *issuer_serial);
KESTA_EXPORT kesta_asn1_octetstring *kesta_ess_certid_getcerthash(const kesta_ess_certid *v);
KESTA_EXPORT kesta_ess_issuerserial *kesta_ess_certid_getissuersn(const kesta_ess_certid *v);
KESTA_EXPORT kesta_ess_certidv2 *kesta_ess_certidv2_new(kesta_x509algoid *algorithm, kesta_asn1_octetstring *hash,
                                                        kesta_ess_issuerserial *issuer_serial);
KESTA_EXPORT kesta_x509algoid *kesta_ess_certidv2_getcerthashalgo(const kesta_ess_certidv2 *v);
KESTA_EXPORT kesta_asn1_octetstring *kesta_ess_certidv2_getcerthash(const kesta_ess_certidv2 *v);
KESTA_EXPORT kesta_ess_issuerserial *kesta_ess_certidv2_getissuersn(const kesta_ess_certidv2 *v);
/* certs: a list of ESSCertID (v2: of ESSCertIDv2); policies: a list of PolicyInformation, or NULL. */
KESTA_EXPORT kesta_ess_signingcertificate *kesta_ess_signingcertificate_new(kesta_asn1_list *certs,
                                                                            kesta_asn1_list *policies);
KESTA_EXPORT kesta_ess_signingcertificate *kesta_ess_signingcertificatev2_new(kesta_asn1_list *certs,
                                                                              kesta_asn1_list *policies);
KESTA_EXPORT kesta_asn1_list *kesta_ess_signingcertificate_getcerts(const kesta_ess_signingcertificate *v);
KESTA_EXPORT kesta_asn1_list *kesta_ess_signingcertificate_getpolicies(const kesta_ess_signingcertificate *v);

/* === JSON rendering of DER and DER from JSON ============================= */

/* Every TLV becomes an object whose first member "type" names it (BOOLEAN,
 * INTEGER, BITSTRING, OCTETSTRING, NULL, OID, ENUM, UTF8STRING, SEQUENCE,
 * SETOF, NUMERICSTRING, PRINTABLESTRING, TELETEXSTRING, IA5STRING, UTCTIME,
 * GENTIME, VISIBLESTRING, UNIVERSALSTRING, BMPSTRING, TAGGEDTYPE, ANY),
 * followed by "value" in readable form, or by "hexencode", the hexadecimal
 * text of its encoding, where the type has no readable form for the value
 * (ANY: the octets as read). BER input is shown by value, so that encoding
 * the rendering gives its DER form. Both functions nest at most
 * KESTA_ASN1_MAX_DEPTH nodes and take no error context. */

/* The rendering of the one value that the length bytes at data hold
 * (kesta_json_free), or NULL. */
KESTA_EXPORT kesta_json *kesta_asn1_tojson(const unsigned char *data, int32_t length);
/* The DER a node describes, as a new blob (kesta_data_blob_free), or NULL.
 * Also read: "base64encode", the names SEQUENCEOF, SET, T61STRING and
 * ISO636STRING, BIT STRINGs as arrays of booleans, and TAGGEDTYPE nodes
 * with "explicit" false or "class" UNIVERSAL. */
KESTA_EXPORT kesta_data_blob *kesta_asn1_encodejson(const kesta_json *node);

/* === Incremental decoders and the streaming OCTET STRING writer ========= */

/* Bytes are pushed in pieces of any size; a decoder takes no error context
 * and reports through its results: 0 failed (for good, except for argument
 * faults, which change nothing); the _update calls give 1 when the bytes
 * were taken (whether the TLV or string is complete is asked with
 * _isfinish); the header call and the value getter give 1 when what they
 * return is complete and KESTA_ASN1_INCOMPLETE while it is not yet.
 * *left receives the bytes at the end of a push that lie beyond the TLV or
 * string (non-zero only once it ended).
 * Both decoders nest at most KESTA_ASN1_MAX_DEPTH constructed levels. */
#define KESTA_ASN1_INCOMPLETE (-100)

/* One TLV of any class, form and tag, definite or indefinite, with its
 * octets collected; then decoded as a value of any type. A new decoder per TLV. */
typedef struct kesta_asn1_decode_any_ctx kesta_asn1_decode_any_ctx;

KESTA_EXPORT kesta_asn1_decode_any_ctx *kesta_asn1_decode_any_ctx_new(void);
KESTA_EXPORT void kesta_asn1_decode_any_ctx_free(kesta_asn1_decode_any_ctx *ctx);
KESTA_EXPORT int kesta_asn1_decode_any_update(kesta_asn1_decode_any_ctx *ctx, const unsigned char *data,
                                              int32_t length, int32_t *left);
/* Takes bytes only up to the end of the identifier and length octets; 1 with
 * the header (contents_length -1 for indefinite; an end-of-contents marker
 * reads class 0, primitive 1, tag 0, length 0 after its first octet), or
 * KESTA_ASN1_INCOMPLETE. first: the first push into a fresh decoder. The
 * contents may then follow through _update. */
KESTA_EXPORT int kesta_asn1_decode_any_identifier_length(kesta_asn1_decode_any_ctx *ctx, int first,
                                                         const unsigned char *data, int32_t length,
                                                         int *tag_class, int *primitive, int32_t *tag,
                                                         int32_t *contents_length, int32_t *left);
KESTA_EXPORT int kesta_asn1_decode_any_isfinish(const kesta_asn1_decode_any_ctx *ctx);
/* 1 when the finished TLV was an end-of-contents marker (00 00). */
KESTA_EXPORT int kesta_asn1_decode_any_ctx_iseoc(const kesta_asn1_decode_any_ctx *ctx);
/* Decodes the collected TLV as one whole value of type (kesta_asn1_value_free);
 * *value is NULL unless the result is 1. */
KESTA_EXPORT int kesta_asn1_decode_any_ctx_toobject(kesta_asn1_decode_any_ctx *ctx, kesta_asn1_type type,
                                                    void **value);

/* The value octets of one OCTET STRING, primitive or segmented to any depth,
 * written to the caller's out stream as they arrive; nothing is kept. */
typedef struct kesta_asn1_decode_octetstring_ctx kesta_asn1_decode_octetstring_ctx;

KESTA_EXPORT kesta_asn1_decode_octetstring_ctx *kesta_asn1_decode_octetstring_ctx_new(void);
KESTA_EXPORT void kesta_asn1_decode_octetstring_ctx_free(kesta_asn1_decode_octetstring_ctx *ctx);
KESTA_EXPORT int kesta_asn1_decode_octetstring_update(kesta_asn1_decode_octetstring_ctx *ctx, kesta_stream *out,
                                                      const unsigned char *data, int32_t length,
                                                      int32_t *left);
/* For a caller that read the identifier and length octets itself: puts a
 * fresh decoder straight into the contents (length -1: indefinite, only
 * for the constructed form); then only _content_update pushes. */
KESTA_EXPORT int kesta_asn1_decode_octetstring_ctx_setstate(kesta_asn1_decode_octetstring_ctx *ctx,
                                                            int primitive, int32_t length);
KESTA_EXPORT int kesta_asn1_decode_octetstring_content_update(kesta_asn1_decode_octetstring_ctx *ctx,
                                                              kesta_stream *out, const unsigned char *data,
                                                              int32_t length, int32_t *left);
KESTA_EXPORT int kesta_asn1_decode_octetstring_isfinish(const kesta_asn1_decode_octetstring_ctx *ctx);
/* The octets the finished string took (after _setstate: the contents only); -1 before its end. */
KESTA_EXPORT int32_t kesta_asn1_decode_octetstring_ctx_getencodelength(
    const kesta_asn1_decode_octetstring_ctx *ctx);

/* Writer of a constructed OCTET STRING of indefinite length: _init writes
 * 24 80, each _update one segment with the chunk, _end the closing 00 00. */
KESTA_EXPORT int kesta_asn1_encode_octetstring_init(kesta_stream *out);
KESTA_EXPORT int kesta_asn1_encode_octetstring_update(kesta_stream *out, const unsigned char *data,
                                                      int32_t length);
KESTA_EXPORT int kesta_asn1_encode_octetstring_end(kesta_stream *out);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_ASN1_H */
