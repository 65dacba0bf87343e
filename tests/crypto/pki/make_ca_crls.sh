#!/bin/sh
# Makes, with `openssl ca`, a CA and CRLs for the CRL-object tests in OUTDIR:
#   ca.der, good.der, keycomp.der, hold.der, superseded.der (EC P-256 leaves,
#   each with a distribution point naming the directory name of partition 1)
#   ca.crl: -gencrl after revoking keycomp (keyCompromise), hold
#           (certificateHold, holdInstructionReject) and superseded;
#           with an AKI, a CRL number and a critical IDP naming partition 1
#   long.crl: serials of 21 octets beside a short one, and serials of 20
#           octets that differ only in their 10th or in their last octet
#   big.crl (when COUNT is given): COUNT revoked serials 1..COUNT (even ones
#           keyCompromise), without IDP, from an index file written directly.
# Usage: make_ca_crls.sh OUTDIR [COUNT]
set -eu
OUT=$1
COUNT=${2:-0}
mkdir -p "$OUT"
cd "$OUT"
rm -rf db && mkdir db
: > db/index.txt
echo 1000 > db/serial
echo 01 > db/crlnumber
cat > ca.cnf <<EOF
[ca]
default_ca = test_ca
[test_ca]
database = db/index.txt
serial = db/serial
crlnumber = db/crlnumber
new_certs_dir = db
default_md = sha256
default_days = 365
default_crl_days = 7
policy = any
unique_subject = no
copy_extensions = none
crl_extensions = crl_ext
[any]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = CA:false
keyUsage = digitalSignature
authorityKeyIdentifier = keyid
crlDistributionPoints = cdp
[cdp]
fullname = dirName:partition
[crl_ext]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical,@idp
[crl_plain]
authorityKeyIdentifier = keyid:always
[idp]
fullname = dirName:partition
[partition]
O = Kesta Test
CN = CRL Partition 1
EOF
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl req -new -x509 -key ca.key -subj "/O=Kesta Test/CN=Peer CA" -days 365 -config ca.cnf \
    -extensions ca_ext -out ca.pem
openssl x509 -in ca.pem -outform DER -out ca.der
for leaf in good keycomp hold superseded; do
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $leaf.key \
        -subj "/CN=$leaf" -config ca.cnf -out $leaf.csr 2>/dev/null
    openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -extensions leaf_ext \
        -in $leaf.csr -out $leaf.pem 2>/dev/null
    openssl x509 -in $leaf.pem -outform DER -out $leaf.der
done
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke keycomp.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke hold.pem -crl_hold holdInstructionReject 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke superseded.pem -crl_reason superseded 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out ca.crl.pem 2>/dev/null
openssl crl -in ca.crl.pem -outform DER -out ca.crl

# Serial numbers longer than RFC 5280's 20 octets, beside a short one.
printf 'R\t301231000000Z\t250101000000Z,keyCompromise\t0102030405060708090A0B0C0D0E0F101112131415\tunknown\t/CN=a\n' > db/index.txt
printf 'R\t301231000000Z\t250101000000Z\t0102030405060708090A0B0C0D0E0F101112131416\tunknown\t/CN=b\n' >> db/index.txt
printf 'R\t301231000000Z\t250101000000Z,superseded\t0101\tunknown\t/CN=c\n' >> db/index.txt
printf 'R\t301231000000Z\t250101000000Z,affiliationChanged\t7102030405060708090A0B0C0D0E0F1011121314\tunknown\t/CN=d\n' >> db/index.txt
printf 'R\t301231000000Z\t250101000000Z,cessationOfOperation\t7102030405060708090A0B0C0D0E0F1011121315\tunknown\t/CN=e\n' >> db/index.txt
printf 'R\t301231000000Z\t250101000000Z\t7102030405060708097F0B0C0D0E0F1011121314\tunknown\t/CN=f\n' >> db/index.txt
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crlexts crl_plain -out long.crl.pem 2>/dev/null
openssl crl -in long.crl.pem -outform DER -out long.crl

if [ "$COUNT" -gt 0 ]; then
    # Index lines: status, expiry, revocation[,reason], serial, file, subject.
    awk -v n="$COUNT" 'BEGIN { for (i = 1; i <= n; i++)
        printf "R\t301231000000Z\t250101000000Z%s\t%06X\tunknown\t/CN=leaf %d\n",
               (i % 2 ? "" : ",keyCompromise"), i, i }' > db/index.txt
    openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crlexts crl_plain \
        -out big.crl.pem 2>/dev/null
    openssl crl -in big.crl.pem -outform DER -out big.crl
fi
