// SkfTokenDev over the SKF simulator beside the software device, through the
// device API: SM2 signing of a 32-byte digest and SM4-CBC of 1 MiB. The
// simulator does its cryptography with libcrypto, so the table shows what the
// driver, the simulator's calls and the 1,024-byte transfers cost on top of
// the cryptography itself. "ours" is the token path, the other column the
// software device: above 1, the token path is faster.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "drivers/skf/skf_fixture.h"

#include "bench_ratio.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

KESTA_PKI_DEVICE g_token = nullptr;
KESTA_PKI_KEYPAIR g_token_key = nullptr, g_software_key = nullptr;

KESTA_PKI_KEYPAIR sm2_key(KESTA_PKI_DEVICE device)
{
    kesta_pki_ec_genparam param{KESTA_PKI_CURVE_SM2, 0};
    KESTA_PKI_KEYPAIR k = nullptr;
    KestaPKICryptoGenerateKeypair(device, KESTA_PKI_KEY_EC, 256, &param, KESTA_PKI_USAGE_SIGNATURE, "bench", &k);
    return k;
}

void sign(benchmark::State &st, bool token)
{
    KESTA_PKI_KEYPAIR key = token ? g_token_key : g_software_key;
    unsigned char digest[32] = {1, 2, 3};
    for (auto _ : st) {
        unsigned char *sig = nullptr;
        int32_t length = 0;
        if (KestaPKICryptoSignHash(key, KESTA_PKI_SIGNALG_SM3_SM2_NOZ, nullptr, digest, 32, &sig, &length) != 1)
            st.SkipWithError("signing failed");
        KestaPKICryptoFreeMemory(sig);
    }
}

void sm4_cbc(benchmark::State &st, bool token)
{
    KESTA_PKI_DEVICE device = token ? g_token : KestaPKICryptoGetPseudoDevice();
    Bytes key(16, 0x42), iv(16, 0x24), data(1 << 20, 0x5A);
    for (auto _ : st) {
        KESTA_PKI_CIPHER c = KestaPKICryptoNewCipher(device, 1, KESTA_PKI_CIPHER_SM4_CBC, key.data(), 16, iv.data());
        unsigned char *out = nullptr;
        int32_t length = 0;
        if (!c || KestaPKICryptoCipherUpdate(c, data.data(), int32_t(data.size()), &out, &length) != 1 ||
            length != int32_t(data.size()))
            st.SkipWithError("SM4-CBC failed");
        KestaPKICryptoFreeMemory(out);
        KestaPKICryptoFreeCipher(c);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(data.size()));
}

// A simulated token with an SM2 application, the driver registered for it,
// and a signature key pair on the token and on the software device.
bool set_up()
{
    std::string root = (std::filesystem::temp_directory_path() / "kesta-bench-skf-XXXXXX").string();
    if (!mkdtemp(root.data())) return false;
    setenv("KESTA_ROOT", root.c_str(), 1);
    kesta_test::SkfToken token("bench", {{"serial", "BENCH0001"}});
    skftest::add_app(token, "KESTA SM2", "ADMIN-PIN", "12345678", 10);
    skftest::install(KESTA_SKF_SIM);
    g_token = skftest::find("BENCH0001::KESTA SM2");
    int32_t tries = 0;
    if (!g_token || KestaPKICryptoVerifyPwd(g_token, KESTA_PKI_PIN_USER, "12345678", &tries) != 1) return false;
    g_token_key = sm2_key(g_token);
    g_software_key = sm2_key(KestaPKICryptoGetPseudoDevice());
    return g_token_key && g_software_key;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!set_up()) {
        std::fprintf(stderr, "the simulated token could not be set up\n");
        return 1;
    }
    benchmark::RegisterBenchmark("sm2_sign/32/ours", sign, true);
    benchmark::RegisterBenchmark("sm2_sign/32/software", sign, false);
    benchmark::RegisterBenchmark("sm4_cbc/1MiB/ours", sm4_cbc, true);
    benchmark::RegisterBenchmark("sm4_cbc/1MiB/software", sm4_cbc, false);
    int rc = kesta_bench::run_with_ratio_table(argc, argv, [](std::FILE *out) {
        std::fprintf(out, "(here \"libcrypto\" is the software device: token path / software device)\n");
    });
    KestaPKICryptoFreeKeypair(g_token_key);
    KestaPKICryptoFreeKeypair(g_software_key);
    KestaPKICryptoFreeDevice(g_token);
    std::filesystem::remove_all(std::getenv("KESTA_ROOT"));
    return rc;
}
