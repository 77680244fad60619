#include "core/Signing.h"

#include "core/Crypto.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace vx;

namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// A PKCS#8 PEM of an Ed25519 seed, the form `openssl genpkey` writes.
std::string pemOfSeed(const std::string& seed) {
    return "-----BEGIN PRIVATE KEY-----\n" +
           base64Bytes(unhex("302e020100300506032b657004220420") + seed) +
           "\n-----END PRIVATE KEY-----\n";
}

struct Rfc8032Vector {
    const char* secret;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e397"
     "01cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f361"
     "3d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

// Written by `openssl genpkey -algorithm ed25519`; its public key by `openssl pkey -pubout`
// and the signature of "message" by `openssl pkeyutl -sign -rawin`.
constexpr const char* kOpensslPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIPrjn7wLiSBtSntrHxHj59QGqJR8LjMJrzG+E4zvAQmd\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kOpensslPublic = "/IiTowEltWZfoTSWJ2RPPG1g7DKgO6a+JpHGqZutDXU=";
constexpr const char* kOpensslSignature =
    "K8yuLTp4uz9E1Nmad2/qsWXNjqlDl/kSdDGTB6qvFPrin//0qRe5ngF7LNIj/GBJkWfltfQlaMZWlvqoMj7ABA==";

// `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`: a PEM key of another kind.
constexpr const char* kP256Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgKqwXfFFLCBdWHCMT\n"
    "1UHRV/SXVV4T8+8T92ZkV5nQahihRANCAASai/cCJAPS7oiS761XZJMYX6ZP1W0G\n"
    "mFZRnW6RYCPR/WnqHUgDnBqulYdCh08468qaOWkHwPk0afJVSAJpooan\n"
    "-----END PRIVATE KEY-----\n";

} // namespace

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_TRUE(isSha256Hex(sha256Hex("abc")));
    EXPECT_TRUE(isSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(isSha256Hex(sha256Hex("abc").substr(1)));
    EXPECT_FALSE(isSha256Hex(sha256Hex("abc") + "0"));
    EXPECT_FALSE(isSha256Hex("g" + sha256Hex("abc").substr(1)));
    EXPECT_FALSE(isSha256Hex(""));
}

TEST(Sha256, FilesAreHashedAsTheirBytes) {
    vxtest::TempDir dir("sha");
    EXPECT_EQ(*FileSHA256(dir.write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*FileSHA256(dir.write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Larger than one read block, with bytes that text mode would change.
    std::string big;
    for (int i = 0; i < 3 * (1 << 20) + 7; ++i)
        big += static_cast<char>(i * 7 % 256);
    EXPECT_EQ(*FileSHA256(dir.write("big.bin", big)), sha256Hex(big));
    auto missing = FileSHA256(dir.file("none"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "");
}

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : kVectors) {
        const std::string pub = unhex(v.publicKey), msg = unhex(v.message),
                          sig = unhex(v.signature);
        EXPECT_TRUE(verifyEd25519(pub, msg, sig)) << v.publicKey;
        // Signing is deterministic: the same seed gives the vector's signature and key.
        const std::string pem = pemOfSeed(unhex(v.secret));
        auto made = signEd25519(pem, msg);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, sig);
        EXPECT_EQ(*publicKeyOf(pem), base64Bytes(pub));
    }
}

TEST(Ed25519, ChangedMessagesSignaturesAndKeysAreRefused) {
    auto pair = generateSigningKey();
    ASSERT_TRUE(pair) << pair.error();
    const std::string message = "<?xml version=\"1.0\"?>\n<info><version>1.0</version></info>\n";
    auto sig = signEd25519(pair->privatePem, message);
    ASSERT_TRUE(sig) << sig.error();
    ASSERT_EQ(sig->size(), 64u);
    auto pub = parsePublicKey(pair->publicKeyBase64);
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_TRUE(verifyEd25519(*pub, message, *sig));
    EXPECT_EQ(*publicKeyOf(pair->privatePem), pair->publicKeyBase64);

    for (std::size_t bit : {0u, 7u, 100u, 8 * 30u + 3}) {
        std::string m = message;
        m[bit / 8] = static_cast<char>(m[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(verifyEd25519(*pub, m, *sig)) << "message bit " << bit;
    }
    for (std::size_t bit : {0u, 255u, 256u, 511u}) {
        std::string s = *sig;
        s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(verifyEd25519(*pub, message, s)) << "signature bit " << bit;
    }
    EXPECT_FALSE(verifyEd25519(*pub, message + "\n", *sig));
    EXPECT_FALSE(verifyEd25519(*pub, message.substr(1), *sig));

    auto other = generateSigningKey();
    ASSERT_TRUE(other);
    EXPECT_NE(other->publicKeyBase64, pair->publicKeyBase64);
    EXPECT_FALSE(verifyEd25519(*parsePublicKey(other->publicKeyBase64), message, *sig));

    // Sizes other than 32 and 64 bytes are never a good signature.
    EXPECT_FALSE(verifyEd25519(pub->substr(1), message, *sig));
    EXPECT_FALSE(verifyEd25519(*pub + "x", message, *sig));
    EXPECT_FALSE(verifyEd25519(*pub, message, sig->substr(0, 63)));
    EXPECT_FALSE(verifyEd25519(*pub, message, *sig + "x"));
    EXPECT_FALSE(verifyEd25519("", message, *sig));
    EXPECT_FALSE(verifyEd25519(*pub, message, ""));
}

TEST(Ed25519, KeyAndSignatureTextsAreParsedStrictlyButWhiteSpaceIsIgnored) {
    const std::string sigText = kOpensslSignature;
    auto sig = parseSignature(sigText);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->size(), 64u);
    // Line breaks and spaces anywhere, as a wrapped or hand-edited file has them.
    std::string wrapped;
    for (std::size_t i = 0; i < sigText.size(); ++i)
        wrapped += (i % 20 == 0 ? "\r\n " : "") + std::string(1, sigText[i]);
    wrapped += "\n\t";
    auto again = parseSignature(wrapped);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *sig);
    EXPECT_EQ(*parseSignature(signatureFileText(*sig)), *sig);
    EXPECT_EQ(signatureFileText(*sig), sigText + "\n");
    auto key = parsePublicKey("  " + std::string(kOpensslPublic).insert(10, "\n") + "\n");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->size(), 32u);

    for (const std::string bad :
         {"", " \n", "not base64!", "/IiTowEltWZfoTSWJ2RPPG1g7DKgO6a+JpHGqZutDXU",
          "/IiTowEltWZfoTSWJ2RPPG1g7DKgO6a+JpHGqZutDXU=A",
          "=IiTowEltWZfoTSWJ2RPPG1g7DKgO6a+JpHGqZutDXU",
          "/IiTowEltWZfoTSWJ2RPPG1g7DKgO6a-JpHGqZutDXU="}) {
        auto r = parsePublicKey(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().find("public key"), std::string::npos) << r.error();
    }
    // Good base64 of the wrong number of bytes: a signature is not a key, nor the reverse.
    auto wrongKey = parsePublicKey(sigText);
    ASSERT_FALSE(wrongKey);
    EXPECT_NE(wrongKey.error().find("64 bytes"), std::string::npos) << wrongKey.error();
    EXPECT_FALSE(parseSignature(kOpensslPublic));
    EXPECT_FALSE(parsePublicKey(base64Bytes(std::string(31, 'k'))));
    EXPECT_FALSE(parsePublicKey(base64Bytes(std::string(33, 'k'))));
    EXPECT_FALSE(parseSignature(base64Bytes(std::string(63, 's'))));
    EXPECT_FALSE(parseSignature(sigText.substr(0, sigText.size() - 2)));
}

TEST(Ed25519, KeysOfTheOpensslToolAreRead) {
    auto pub = publicKeyOf(kOpensslPem);
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_EQ(*pub, kOpensslPublic);
    EXPECT_TRUE(verifyEd25519(*parsePublicKey(kOpensslPublic), "message",
                              *parseSignature(kOpensslSignature)));
    auto sig = signEd25519(kOpensslPem, "message");
    ASSERT_TRUE(sig);
    EXPECT_EQ(base64Bytes(*sig), kOpensslSignature);

    // What generateSigningKey writes has the same form.
    auto pair = generateSigningKey();
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->privatePem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pair->privatePem.ends_with("-----END PRIVATE KEY-----\n"));
    EXPECT_EQ(pair->privatePem.size(), std::string(kOpensslPem).size());
    EXPECT_EQ(parsePublicKey(pair->publicKeyBase64)->size(), 32u);

    // Anything but an Ed25519 private key is refused with a reason.
    for (const std::string& bad :
         {std::string(), std::string("hello"), std::string(kP256Pem),
          std::string(kOpensslPem).substr(0, 40),
          std::string("-----BEGIN PUBLIC KEY-----\n"
                      "MCowBQYDK2VwAyEA/IiTowEltWZfoTSWJ2RPPG1g7DKgO6a+JpHGqZutDXU=\n"
                      "-----END PUBLIC KEY-----\n")}) {
        auto s = signEd25519(bad, "message");
        ASSERT_FALSE(s) << bad;
        EXPECT_FALSE(s.error().empty());
        EXPECT_FALSE(publicKeyOf(bad)) << bad;
    }
    auto p256 = signEd25519(kP256Pem, "message");
    ASSERT_FALSE(p256);
    EXPECT_NE(p256.error().find("not an Ed25519 key"), std::string::npos) << p256.error();
}
