#include "support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include "core/Signing.h"
#include <ctime>
#include <pugixml.hpp>
#include <string>
#include <sys/wait.h>
#include <map>
#include <set>
#include <zip.h>

namespace {

struct Outcome {
    int status;
    std::string out; // standard output and standard error together
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Outcome vxutil(const std::string& args) {
    std::string cmd = std::string(VXUTIL_PATH) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = ::pclose(p);
    return {WEXITSTATUS(st), out};
}

} // namespace

TEST(Vxutil, TextFunctions) {
    EXPECT_EQ(vxutil("scramble 123456").out, "dDEqHCt0YgA=\n");
    EXPECT_EQ(vxutil("unscramble dDEqHCt0YgA=").out, "123456\n");
    EXPECT_EQ(vxutil("unscramble " + quote(vxutil("scramble 用户").out.substr(0, 12))).out,
              "用户\n");
    EXPECT_EQ(vxutil("base64 完成测试").out, "zeqzybLiytQ=\n");
    EXPECT_EQ(vxutil(quote("urlencode") + " " + quote("a b/完成")).out, "a+b%2F%CD%EA%B3%C9\n");
    EXPECT_EQ(vxutil("urldecode a+b%2F%CD%EA%B3%C9").out, "a b/完成\n");
}

TEST(Vxutil, Md5OfFiles) {
    vxtest::TempDir dir("vxutil");
    std::string f = dir.write("a file.txt", "abc");
    Outcome r = vxutil("md5 " + quote(f));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "900150983CD24FB0D6963F7D28E17F72\n");
    Outcome missing = vxutil("md5 " + quote(dir.file("none")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("no file"), std::string::npos);
}

TEST(Vxutil, BadInputAndUsage) {
    Outcome bad = vxutil("urldecode 100%");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "vxutil: Error decoding URL style (%XX) encoded string at position 4\n");
    Outcome bad2 = vxutil("urldecode %zz");
    EXPECT_EQ(bad2.status, 1);
    EXPECT_EQ(bad2.out, "vxutil: Invalid URL encoded character (%zz) at position 1\n");
    EXPECT_EQ(vxutil("unscramble '***'").status, 1);
    EXPECT_EQ(vxutil("").status, 2);
    EXPECT_EQ(vxutil("frobnicate x").status, 2);
    EXPECT_EQ(vxutil("scramble a b").status, 2);
    Outcome help = vxutil("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("unscramble TOKEN"), std::string::npos);
    EXPECT_NE(help.out.find("verify PUBKEY FILE"), std::string::npos);
}

// --- Signing -----------------------------------------------------------------------------

TEST(Vxutil, KeygenSignVerify) {
    vxtest::TempDir dir("vxutil-sign");
    const std::string keys = dir.file("keys");
    Outcome made = vxutil("keygen " + quote(keys));
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string pub = vxtest::readFile(keys + "/signing.pub");
    ASSERT_EQ(pub.size(), 45u) << pub; // 44 characters of base64 and a line break
    EXPECT_EQ(made.out, "<signkey>" + pub.substr(0, 44) + "</signkey>\n");
    const std::string key = keys + "/signing.key";
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(vxtest::readFile(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));

    // A second keygen keeps the key that signs what is out there.
    const std::string before = vxtest::readFile(key);
    Outcome again = vxutil("keygen " + quote(keys));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("exists already"), std::string::npos) << again.out;
    EXPECT_EQ(vxtest::readFile(key), before);
    EXPECT_EQ(vxtest::readFile(keys + "/signing.pub"), pub);

    const std::string file = dir.write("version.xml", "<?xml version=\"1.0\"?>\r\n<info/>\n");
    ASSERT_EQ(vxutil("sign " + quote(key) + " " + quote(file)).status, 0);
    const std::string sig = vxtest::readFile(file + ".sig");
    EXPECT_EQ(sig.size(), 89u) << sig; // 88 characters of base64 and a line break
    // The key as a file and as its text.
    Outcome good = vxutil("verify " + quote(keys + "/signing.pub") + " " + quote(file));
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_EQ(good.out, "good signature\n");
    EXPECT_EQ(vxutil("verify " + quote(pub.substr(0, 44)) + " " + quote(file)).out,
              "good signature\n");

    // With an expiry the descriptor gets its <expires> (replaced when it has one) and the
    // signature covers it; a bad expiry changes nothing.
    const std::string desc = dir.write(
        "expiring.xml", "<?xml version=\"1.0\"?>\n<info><version>1.0</version><zipFile>p.zip</zipFile></info>\n");
    struct Row {
        std::string option;
        int status;
        std::string expires; // in the descriptor afterwards
    } rows[] = {
        {"--expires 2030-01-02T08:00:00+08:00", 0, "2030-01-02T00:00:00Z"},
        {"--expires 2031-05-06", 0, "2031-05-06T00:00:00Z"},
        {"--expires tomorrow", 2, "2031-05-06T00:00:00Z"},
        {"--expires-days 0", 2, "2031-05-06T00:00:00Z"},
        {"--expires-days 7", 0, ""},
        {"--expire 7", 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        const std::string before = vxtest::readFile(desc);
        EXPECT_EQ(vxutil("sign " + quote(key) + " " + quote(desc) + " " + row.option).status, row.status);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(vxtest::readFile(desc).c_str()));
        const std::string expires = doc.document_element().child_value("expires");
        if (row.status != 0) {
            EXPECT_EQ(vxtest::readFile(desc), before);
        } else if (!row.expires.empty()) {
            EXPECT_EQ(expires, row.expires);
        } else {
            const auto t = vx::parseUtcTime(expires);
            ASSERT_TRUE(t) << expires;
            EXPECT_NEAR(double(*t - std::time(nullptr)), 7.0 * 86400, 120.0);
        }
        EXPECT_EQ(std::string(doc.document_element().first_child().next_sibling().name()), "expires");
        EXPECT_EQ(vxutil("verify " + quote(keys + "/signing.pub") + " " + quote(desc)).out,
                  "good signature\n");
    }

    // One byte changed, another key, a missing or damaged signature: refused with a reason.
    dir.write("version.xml", "<?xml version=\"1.0\"?>\r\n<info/>\r");
    Outcome changed = vxutil("verify " + quote(keys + "/signing.pub") + " " + quote(file));
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.out.find("bad signature"), std::string::npos) << changed.out;
    dir.write("version.xml", "<?xml version=\"1.0\"?>\r\n<info/>\n");
    ASSERT_EQ(vxutil("keygen " + quote(dir.file("other"))).status, 0);
    EXPECT_EQ(vxutil("verify " + quote(dir.file("other/signing.pub")) + " " + quote(file)).status,
              1);
    EXPECT_EQ(vxutil("verify " + quote(keys + "/signing.pub") + " " + quote(file)).status, 0);
    dir.write("version.xml.sig", sig.substr(4));
    Outcome damaged = vxutil("verify " + quote(keys + "/signing.pub") + " " + quote(file));
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.out.find("signature"), std::string::npos) << damaged.out;
    std::filesystem::remove(file + ".sig");
    Outcome unsigned_ = vxutil("verify " + quote(keys + "/signing.pub") + " " + quote(file));
    EXPECT_EQ(unsigned_.status, 1);
    EXPECT_NE(unsigned_.out.find("no file"), std::string::npos) << unsigned_.out;
    EXPECT_EQ(vxutil("verify notakey " + quote(file)).status, 1);
    EXPECT_EQ(vxutil("sign " + quote(file) + " " + quote(file)).status, 1); // not a key
    EXPECT_EQ(vxutil("sign " + quote(key)).status, 2);
    EXPECT_EQ(vxutil("verify a b c").status, 2);
}

TEST(Vxutil, KeysAndSignaturesOfTheOpensslTool) {
    vxtest::TempDir dir("vxutil-openssl");
    ASSERT_EQ(vxutil("keygen " + quote(dir.str())).status, 0);
    const std::string key = dir.file("signing.key");
    const std::string file = dir.write("descriptor.xml", std::string("bytes\0and more\n", 15));
    // The tool reads the key that keygen wrote, and its signature passes vxutil's check.
    ASSERT_EQ(std::system(("openssl pkey -in " + quote(key) + " -noout").c_str()), 0);
    ASSERT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey " + quote(key) + " -in " +
                           quote(file) + " | base64 > " + quote(file + ".sig"))
                              .c_str()),
              0);
    EXPECT_EQ(vxutil("verify " + quote(dir.file("signing.pub")) + " " + quote(file)).out,
              "good signature\n");
    // A key of the tool signs with vxutil, and the tool's public key checks it.
    ASSERT_EQ(std::system(
                  ("openssl genpkey -algorithm ed25519 -out " + quote(dir.file("o.key"))).c_str()),
              0);
    ASSERT_EQ(
        std::system(("openssl pkey -in " + quote(dir.file("o.key")) +
                     " -pubout -outform DER | tail -c 32 | base64 > " + quote(dir.file("o.pub")))
                        .c_str()),
        0);
    ASSERT_EQ(vxutil("sign " + quote(dir.file("o.key")) + " " + quote(file)).status, 0);
    EXPECT_EQ(vxutil("verify " + quote(dir.file("o.pub")) + " " + quote(file)).out,
              "good signature\n");
}

TEST(Vxutil, Sha256OfFiles) {
    vxtest::TempDir dir("vxutil-sha");
    Outcome r = vxutil("sha256 " + quote(dir.write("a file.txt", "abc")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
    EXPECT_EQ(vxutil("sha256 " + quote(dir.write("empty", ""))).out,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
    Outcome missing = vxutil("sha256 " + quote(dir.file("none")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("no file"), std::string::npos);
}

// --- Patches ---------------------------------------------------------------------------------

TEST(Vxutil, DiffMakesAPatchThatZstdDecodesToTheNewFile) {
    vxtest::TempDir dir("vxdiff");
    std::string old(300000, '\0');
    for (std::size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string changed = old;
    for (std::size_t at = 777; at < changed.size(); at += 60000)
        changed.replace(at, 4096, std::string(4096, 'z'));
    struct Case {
        const char* what;
        std::string from, to, options;
    };
    const Case cases[] = {
        {"a few blocks changed", old, changed, ""},
        {"the lowest level", old, changed, " --level 1"},
        {"from an empty file", "", changed, ""},
        {"to an empty file", old, "", ""},
        {"a file that grew", old, old + changed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = dir.write("old.bin", c.from), to = dir.write("new.bin", c.to);
        const std::string patch = dir.file("p.zst"), back = dir.file("back.bin");
        std::filesystem::remove(back);
        Outcome r = vxutil("diff " + quote(from) + " " + quote(to) + " " + quote(patch) + c.options);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string bytes = vxtest::readFile(patch);
        EXPECT_EQ(r.out.rfind(std::to_string(bytes.size()) + " bytes, ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("SHA256 " + vx::sha256Hex(bytes)), std::string::npos) << r.out;
        const std::string zstd = "zstd -q -d --long=31 --patch-from=" + quote(from) + " " + quote(patch) +
                                 " -o " + quote(back) + " 2>&1";
        ASSERT_EQ(std::system(zstd.c_str()), 0);
        EXPECT_TRUE(vxtest::readFile(back) == c.to);
        if (c.from == old && c.to == changed)
            EXPECT_LT(bytes.size(), changed.size() / 10) << "only the changed blocks are in it";
    }
    // Bad arguments and unreadable files.
    const std::string f = dir.write("f", "x");
    EXPECT_EQ(vxutil("diff " + quote(f) + " " + quote(f)).status, 2);
    EXPECT_EQ(vxutil("diff " + quote(f) + " " + quote(f) + " " + quote(dir.file("p")) + " --level 0").status, 2);
    EXPECT_EQ(vxutil("diff " + quote(f) + " " + quote(f) + " " + quote(dir.file("p")) + " --level 20").status, 2);
    EXPECT_EQ(vxutil("diff " + quote(f) + " " + quote(f) + " " + quote(dir.file("p")) + " --fast").status, 2);
    Outcome missing = vxutil("diff " + quote(dir.file("none")) + " " + quote(f) + " " + quote(dir.file("p")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("cannot read"), std::string::npos);
    EXPECT_EQ(vxutil("diff " + quote(f) + " " + quote(f) + " " + quote(dir.file("no/such/dir/p"))).status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("p")));
}

namespace {

// The names in a zip and the content of each.
std::map<std::string, std::string> zipContents(const std::string& path) {
    std::map<std::string, std::string> out;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z)
        return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out[st.name] = data;
    }
    zip_close(z);
    return out;
}

TEST(Vxutil, DiagCollectsWhatSupportNeedsAndNoSecret) {
    vxtest::TempDir dir("diag");
    dir.write("client/Config/config.xml",
              "<config><title>应用中心</title><pid>7</pid><proxypwd>hunter2</proxypwd>"
              "<signkey>PUBLICKEY</signkey></config>");
    dir.write("client/Config/Users.xml", "<VXFrame><User user=\"zhang\" pwd=\"hunter2\"/></VXFrame>");
    dir.write("client/Config/Queue.xml", "<queue/>");
    dir.write("client/apps/userinfo/version.xml", "<info><version>1.0</version></info>");
    dir.write("client/apps/userinfo/readme.txt", "not a descriptor");
    dir.write("state/vxcenter/vxcenter.log", "2026-12-11T10:00:00.000+00:00 [1] [client] start\n");
    dir.write("state/vxcenter/vxcenter.1.log", "older\n");
    const std::string zip = dir.file("support.zip");
    // The log folder comes from the environment, as the client finds it.
    const std::string cmd = "XDG_STATE_HOME=" + quote(dir.file("state")) + " " + VXUTIL_PATH +
                            " diag " + quote(zip) + " --client " + quote(dir.file("client"));
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto files = zipContents(zip);
    std::set<std::string> names;
    for (const auto& [name, content] : files) {
        names.insert(name);
        EXPECT_EQ(content.find("hunter2"), std::string::npos) << name;
    }
    EXPECT_EQ(names, (std::set<std::string>{"log/vxcenter.log", "log/vxcenter.1.log",
                                            "Config/config.xml", "Config/Queue.xml",
                                            "apps/userinfo/version.xml", "platform.txt"}));
    EXPECT_NE(files.at("Config/config.xml").find("<pid>7</pid>"), std::string::npos);
    EXPECT_NE(files.at("log/vxcenter.log").find("[client] start"), std::string::npos);
    EXPECT_NE(files.at("platform.txt").find("client folder "), std::string::npos);
    EXPECT_EQ(vxutil("diag").status, 2);
    EXPECT_EQ(vxutil("diag " + quote(dir.file("no/such/folder/x.zip")) + " --client " +
                     quote(dir.file("client"))).status, 1);
}

} // namespace
