/*
 * Checks that secrets are read from disk only when the file is the owner's alone, and that their
 * text is parsed or refused with a reason that does not show the password. The reading tests write
 * real files in a temporary folder and change their mode or owner; the parsing tests work on text
 * held in memory. In both tables a null refusal marks a row that must succeed, and otherwise it is
 * a fragment the reason must contain. On success the tests also ask OpenSSL whether the bytes lie
 * in its secure heap.
 */
#include "GuardedFile.h"

#include <openssl/crypto.h>

#include <QTemporaryDir>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace TarvikSip;

// The parsing rows spell this text out again, so change them together. Otherwise the checks that a
// reason omits it would search for something the input never held.
constexpr char Password[] = "s3cr3t-P4ss";

struct ModeCase
{
    const char *name;
    mode_t mode;
    bool otherOwner; // chown'd to nobody: only root can, so skipped otherwise
    const char *refusal; // null when the file is read
};

class GuardedFileModes : public testing::TestWithParam<ModeCase>
{
protected:
    QTemporaryDir folder;
    // Built from folder, so it must stay declared after it.
    std::string path = folder.filePath(QStringLiteral("secrets")).toStdString();
};

TEST_P(GuardedFileModes, OnlyTheOwnersPrivateFileIsRead)
{
    const ModeCase &c = GetParam();
    if (c.otherOwner && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    // The temporary stream is closed at the end of this statement, so the line is on disk before
    // the mode changes and the file is read.
    std::ofstream(path) << "1000@pbx.example = " << Password << "\n";
    // Set explicitly because the umask affects the mode a new file gets, and only after writing,
    // since 0400 would stop an ordinary owner from opening it to write.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.otherOwner) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    const TarvikBoard::Result<SecretBytes> read = readGuardedFile(path, "sip.secrets");
    if (!c.refusal) {
        ASSERT_TRUE(read.ok()) << read.reason().toStdString();
        EXPECT_NE(read->view().find(Password), std::string::npos);
        EXPECT_TRUE(CRYPTO_secure_allocated(read->data())) << "a secret is read into the secure heap";
        return;
    }
    ASSERT_FALSE(read.ok());
    const std::string reason = read.reason().toStdString();
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
    EXPECT_NE(reason.find(path), std::string::npos) << "the reason names the file: " << reason;
    EXPECT_EQ(reason.find(Password), std::string::npos) << reason;
}

// Any one bit for group or others is enough to refuse: 0640, 0604 and 0620 each add a single one.
// AnotherUsersFile keeps 0600, so only its owner can be the cause, and its advice says chown 0
// because that row runs only as root.
INSTANTIATE_TEST_SUITE_P(
    Sip, GuardedFileModes,
    testing::Values(ModeCase{"OwnerReadWrite", 0600, false, nullptr}, ModeCase{"OwnerReadOnly", 0400, false, nullptr},
                    ModeCase{"GroupMayRead", 0640, false, "tem modo 0640, aberto a outros"},
                    ModeCase{"OthersMayRead", 0604, false, "chmod 600"},
                    ModeCase{"GroupMayWrite", 0620, false, "chmod 600"},
                    ModeCase{"EveryoneMayRead", 0644, false, "chmod 600 \""},
                    ModeCase{"AnotherUsersFile", 0600, true, "é do uid 65534, não do usuário do console: chown 0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GuardedFile, WhatIsNotAFileIsRefused)
{
    QTemporaryDir folder;
    const std::string path = folder.path().toStdString();
    const TarvikBoard::Result<SecretBytes> read = readGuardedFile(path, "sip.secrets");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.reason().toStdString().find("não é um arquivo comum"), std::string::npos);
    // A missing file comes back as a failed result too; its wording is not checked.
    EXPECT_FALSE(readGuardedFile(path + "/missing", "sip.secrets").ok());
}

// A guarded file is read into the secure heap: one far larger than any
// secrets file or identity is refused before a byte is read.
TEST(GuardedFile, OneLargerThan64KiBIsRefused)
{
    QTemporaryDir folder;
    const std::string path = folder.filePath(QStringLiteral("secrets")).toStdString();
    // 65536 characters and a newline make 65537 bytes, one more than 64 KiB.
    std::ofstream(path) << std::string(64 << 10, '#') << "\n";
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const TarvikBoard::Result<SecretBytes> read = readGuardedFile(path, "sip.secrets");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.reason().toStdString().find("passa de 64 KiB"), std::string::npos) << read.reason().toStdString();
    EXPECT_TRUE(readPlainFile(path, "sip.tls_ca").ok()) << "a plain file may be larger";
}

struct SecretsCase
{
    const char *name;
    const char *text;
    const char *refusal; // null: parsed
    const char *account; // with refusal null: an account that must be found
};

class SecretsFile : public testing::TestWithParam<SecretsCase>
{
};

TEST_P(SecretsFile, ParsesOrSaysWhyWithoutShowingTheLine)
{
    const SecretsCase &c = GetParam();
    // The path only serves to name the file in a reason; the text parsed is the row's.
    const auto passwords = parseSecrets(c.text, "/etc/tarvik/secrets");
    if (!c.refusal) {
        ASSERT_TRUE(passwords.ok()) << passwords.reason().toStdString();
        // Asserted first because at() throws on a missing account.
        ASSERT_EQ(passwords->count(c.account), 1u);
        const SecretBytes &password = passwords->at(c.account);
        EXPECT_EQ(password.view(), Password);
        EXPECT_TRUE(CRYPTO_secure_allocated(password.data())) << "each password is held in the secure heap";
        return;
    }
    ASSERT_FALSE(passwords.ok());
    const std::string reason = passwords.reason().toStdString();
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
    EXPECT_NE(reason.find("\"/etc/tarvik/secrets\", linha "), std::string::npos) << reason;
    EXPECT_EQ(reason.find(Password), std::string::npos) << reason;
    EXPECT_EQ(reason.find("pbx"), std::string::npos) << "what the line holds stays out: " << reason;
}

// CommentsAndBlanks finds its account in lower case though the text has PBX, with the spaces
// around name and password removed. Repeated relies on the same folding: 1@pbx and 1@PBX are one
// account, reported at the second line. NoDomain starts with an empty line to show that blank
// lines count, hence "linha 2".
INSTANTIATE_TEST_SUITE_P(
    Sip, SecretsFile,
    testing::Values(
        SecretsCase{"CommentsAndBlanks", "# trunk\n\n 1000@PBX.example =  s3cr3t-P4ss \n", nullptr, "1000@pbx.example"},
        SecretsCase{"NoEquals", "1000@pbx s3cr3t-P4ss\n", "linha 1: falta o \"=\"", nullptr},
        SecretsCase{"NoDomain", "\n1000 = s3cr3t-P4ss\n", "linha 2: a conta", nullptr},
        SecretsCase{"NoPassword", "1000@pbx =\n", "falta a senha", nullptr},
        SecretsCase{"Repeated", "1@pbx = s3cr3t-P4ss\n1@PBX = s3cr3t-P4ss\n", "linha 2: conta repetida", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
