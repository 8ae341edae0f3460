// Per-call cost of P11_LIB methods on SoftHSM2 next to PyKCS11 doing the same calls
// (get_attribute_value of a label, find_objects with a one-attribute template, AES-CBC of 64
// bytes, 50 attributes of one key in one call), and the RSA-2048 sign_buffer rate next to a C
// loop calling the module directly. kvx and PyKCS11 each run the script beside this file on
// the same token, the C loop runs here; the three take turns, several passes of each, so a
// busy machine slows them alike. Every figure is the best round of process CPU time.
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "platform/dynlib.h"

using namespace kvx;

namespace {

const char so_pin[] = "bench-so-pin";
const char user_pin[] = "bench-user-pin";
constexpr int rounds = 3;
constexpr int passes = 4;
constexpr int calls = 5000;
constexpr int signatures = 300;

std::map<std::string, double> run_script(const std::string& command) {
    std::map<std::string, double> times;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return times;
    char name[64];
    double seconds = 0;
    while (std::fscanf(out, "%63s %lf", name, &seconds) == 2) times[name] = seconds;
    if (pclose(out) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return times;
}

struct CLoop {
    double get_attribute_value = 0, find_objects = 0, encrypt = 0, sign = 0;
};

template <typename F> double best_seconds(int n, F&& f) {
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        std::clock_t start = std::clock();
        for (int i = 0; i < n; ++i) f();
        best = std::min(best, double(std::clock() - start) / CLOCKS_PER_SEC / n);
    }
    return best;
}

// The module calls each method makes, straight from C: the floor under both bindings.
CLoop c_loop() {
    CLoop times;
    LibHandle library = dynlib_load(KVX_SOFTHSM_MODULE);
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dynlib_symbol(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (get_list == nullptr || get_list(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return times;
    // SoftHSM2 lists the initialised token first, then its free slot (which also has a token).
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &count);
    const CK_SLOT_ID slot = slots[0];
    if (rv == CKR_OK) rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    if (rv == CKR_OK) rv = f->C_Login(s, CKU_USER, (CK_UTF8CHAR*)user_pin, sizeof user_pin - 1);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "C loop: no session on the token (0x%lx)\n", rv);
        return times;
    }
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_CLASS data_class = CKO_DATA, key_class = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    char label[] = "bench label";
    unsigned char key_value[16] = {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k'};
    CK_ATTRIBUTE data_template[] = {
        {CKA_CLASS, &data_class, sizeof data_class}, {CKA_TOKEN, &no, 1}, {CKA_LABEL, label, sizeof label - 1}};
    CK_ATTRIBUTE key_template[] = {{CKA_CLASS, &key_class, sizeof key_class},
                                   {CKA_KEY_TYPE, &aes, sizeof aes},
                                   {CKA_VALUE, key_value, 16},
                                   {CKA_ENCRYPT, &yes, 1},
                                   {CKA_TOKEN, &no, 1}};
    CK_OBJECT_HANDLE object = 0, key = 0;
    f->C_CreateObject(s, data_template, 3, &object);
    for (int i = 0; i < 20; ++i) {
        CK_OBJECT_HANDLE other = 0;
        CK_ATTRIBUTE other_template[] = {
            {CKA_CLASS, &data_class, sizeof data_class}, {CKA_TOKEN, &no, 1}, {CKA_LABEL, (void*)"other", 5}};
        f->C_CreateObject(s, other_template, 3, &other);
    }
    f->C_CreateObject(s, key_template, 5, &key);
    // The same objects as the scripts make (a search looks at every one): two RSA key pairs,
    // one to sign with, one whose attributes are all readable.
    CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pub[] = {
        {CKA_TOKEN, &no, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, 3}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_ATTRIBUTE readable[] = {{CKA_TOKEN, &no, 1},
                               {CKA_SIGN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1},
                               {CKA_SENSITIVE, &no, 1},
                               {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE pub_key = 0, priv_key = 0, readable_pub = 0, readable_priv = 0;
    f->C_GenerateKeyPair(s, &generate, pub, 3, priv, 3, &pub_key, &priv_key);
    f->C_GenerateKeyPair(s, &generate, pub, 3, readable, 5, &readable_pub, &readable_priv);

    times.get_attribute_value = best_seconds(calls, [&] {
        char value[64];
        CK_ATTRIBUTE attribute = {CKA_LABEL, nullptr, 0};
        f->C_GetAttributeValue(s, object, &attribute, 1);
        attribute.pValue = value;
        f->C_GetAttributeValue(s, object, &attribute, 1);
    });
    times.find_objects = best_seconds(calls, [&] {
        CK_ATTRIBUTE search = {CKA_LABEL, label, sizeof label - 1};
        CK_OBJECT_HANDLE found[256];
        CK_ULONG n = 0;
        f->C_FindObjectsInit(s, &search, 1);
        f->C_FindObjects(s, found, 256, &n);
        f->C_FindObjectsFinal(s);
    });
    unsigned char iv[16] = {0}, data[64], out[64];
    std::memset(data, 'd', sizeof data);
    CK_MECHANISM cbc = {CKM_AES_CBC, iv, sizeof iv};
    times.encrypt = best_seconds(calls, [&] {
        CK_ULONG length = sizeof out;
        f->C_EncryptInit(s, &cbc, key);
        f->C_Encrypt(s, data, sizeof data, out, &length);
    });

    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char message[] = "message";
    // C_SignInit + C_Sign with a buffer of the signature's size, the calls of one sign_buffer.
    times.sign = best_seconds(signatures, [&] {
        unsigned char signature[256];
        CK_ULONG length = sizeof signature;
        f->C_SignInit(s, &sign, priv_key);
        f->C_Sign(s, message, sizeof message - 1, signature, &length);
    });
    f->C_CloseAllSessions(slot);
    f->C_Finalize(nullptr);
    dynlib_free(library);
    return times;
}

}  // namespace

int main() {
    char folder[] = "/tmp/kvx-bench-p11-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string dir = folder;
    const std::string conf = dir + "/softhsm2.conf";
    FILE* conf_file = std::fopen(conf.c_str(), "w");
    std::fprintf(conf_file, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n", folder);
    std::fclose(conf_file);
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const std::string init = std::string("softhsm2-util --init-token --free --label bench --so-pin ") + so_pin +
                             " --pin " + user_pin + " >/dev/null";
    if (std::system(init.c_str()) != 0) return 1;

    const std::string args = std::string(" ") + KVX_SOFTHSM_MODULE + " " + user_pin + " " + std::to_string(rounds) +
                             " " + std::to_string(calls);
    std::map<std::string, double> kvx, pykcs11;
    CLoop c{1e9, 1e9, 1e9, 1e9};
    const auto keep_best = [](std::map<std::string, double>* best, const std::map<std::string, double>& pass) {
        for (const auto& [name, seconds] : pass) {
            auto at = best->find(name);
            if (at == best->end() || seconds < at->second) (*best)[name] = seconds;
        }
    };
    for (int pass = 0; pass < passes; ++pass) {
        keep_best(&kvx, run_script(std::string(KVX_BIN) + " " + KVX_BENCH_P11_DIR "/calls.kvx" + args + " " +
                                   std::to_string(signatures)));
        keep_best(&pykcs11, run_script("/usr/bin/python3 " KVX_BENCH_P11_DIR "/calls.py" + args));
        const CLoop loop = c_loop();
        c.get_attribute_value = std::min(c.get_attribute_value, loop.get_attribute_value);
        c.find_objects = std::min(c.find_objects, loop.find_objects);
        c.encrypt = std::min(c.encrypt, loop.encrypt);
        c.sign = std::min(c.sign, loop.sign);
    }
    std::system(("rm -rf '" + dir + "'").c_str());

    const std::pair<const char*, double> floors[] = {
        {"get_attribute_value", c.get_attribute_value}, {"find_objects", c.find_objects}, {"encrypt", c.encrypt}};
    for (const auto& [name, floor] : floors) {
        // The module's own time is in all three; the ratio compares what each binding adds.
        std::printf(
            "%-20s kvx %7.2f us   PyKCS11 %7.2f us   module alone %6.2f us   added-time ratio kvx/PyKCS11 %.3f "
            "(goal <= 0.25)\n",
            name, kvx[name] * 1e6, pykcs11[name] * 1e6, floor * 1e6, (kvx[name] - floor) / (pykcs11[name] - floor));
    }
    std::printf("%-20s kvx %7.2f us   PyKCS11 %7.2f us   time ratio kvx/PyKCS11 %.3f (goal <= 1.0)\n", "50 attributes",
                kvx["attributes50"] * 1e6, pykcs11["attributes50"] * 1e6,
                kvx["attributes50"] / pykcs11["attributes50"]);
    std::printf("%-20s kvx %7.1f /s   C loop  %7.1f /s   rate ratio kvx/C %.3f (goal >= 0.97)\n",
                "RSA-2048 sign_buffer", 1 / kvx["sign"], 1 / c.sign, c.sign / kvx["sign"]);
    return 0;
}
