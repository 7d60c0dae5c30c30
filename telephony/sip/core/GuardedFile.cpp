/*
 * Reads whole files into memory, under stricter rules when they hold secrets, and parses the
 * password list. readGuardedFile and readPlainFile both go through readFile, where the buffer type
 * picks the rules: SecretBytes adds the owner and mode checks and lowers the size limit from 1 MiB
 * to 64 KiB. readFile opens the file, checks it with fstat and hands the same descriptor to
 * readOpened. parseSecrets works on text already read and uses its path only in messages. Failures
 * come back in the Result as Portuguese text.
 */
#include "GuardedFile.h"

#include "AsciiCase.h"
#include "SecureMemory.h"
#include "Trimmed.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace TarvikSip {

namespace {

using TarvikBoard::fail;

// Far more than any certificate chain.
constexpr off_t MaxPlainFileBytes = 1 << 20;
// Far more than a list of passwords or an identity PEM, and a small part of
// the secure heap they are read into.
constexpr off_t MaxGuardedFileBytes = 64 << 10;

QString shownPath(const std::string &path)
{
    return QString::fromStdString(path);
}

// Owns one descriptor and closes it on whichever return leaves readFile. It cannot be copied: two
// owners would close the same number twice, and the second close could hit a file opened since.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : fd(fd)
    { }
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// The mask drops the file type bits, so a regular file's 0100644 reads "0644", as chmod takes it.
QString modeText(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

// The buffer gets its full size at once, so the read loop fills it in place and never has to grow
// it.
template<typename Buffer>
Buffer bufferOf(std::size_t size)
{
    if constexpr (std::is_same_v<Buffer, SecretBytes>)
        return SecretBytes(size);
    else
        return std::string(size, '\0');
}

// The checks are made on the file opened, not on its name, so that it
// cannot be swapped between the check and the read.
template<typename Buffer>
TarvikBoard::Result<Buffer> readOpened(const FileDescriptor &file, const struct stat &status, const std::string &path,
                                       const char *key, off_t maxBytes)
{
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (status.st_size > maxBytes)
        return fail(QStringLiteral("o arquivo \"%1\" de %2 passa de %3 KiB: aponte %2 para o arquivo certo")
                        .arg(shownPath(path), QLatin1String(key))
                        .arg(maxBytes >> 10));
    Buffer text = bufferOf<Buffer>(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        // read may return less than asked, so each pass asks for the rest, from where the last one
        // stopped. A signal that interrupts it only repeats the pass. An empty file never enters
        // the loop and gives an empty buffer.
        const ssize_t got = ::read(file.get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return fail(QStringLiteral("não foi possível ler o arquivo \"%1\" de %2: %3")
                            .arg(shownPath(path), QLatin1String(key), QString::fromLocal8Bit(std::strerror(errno))));
        done += static_cast<std::size_t>(got);
    }
    return text;
}

template<typename Buffer>
TarvikBoard::Result<Buffer> readFile(const std::string &path, const char *key)
{
    // What is read into secure memory comes from a guarded file.
    constexpr bool Guarded = std::is_same_v<Buffer, SecretBytes>;
    // O_CLOEXEC keeps the descriptor from programs the process starts; O_NOCTTY keeps a path that
    // names a terminal from becoming the controlling one.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return fail(QStringLiteral("não foi possível abrir o arquivo \"%1\" de %2: %3; corrija o caminho em %2")
                        .arg(shownPath(path), QLatin1String(key), QString::fromLocal8Bit(std::strerror(errno))));
    struct stat status {};
    // A directory can be opened for reading too, and st_size is a content length to rely on only
    // for a regular file.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(QStringLiteral("\"%1\" de %2 não é um arquivo comum: aponte %2 para um arquivo")
                        .arg(shownPath(path), QLatin1String(key)));
    // Kept short: a start's reason reaches the console through a 256-byte buffer.
    if (Guarded && status.st_uid != ::geteuid())
        return fail(QStringLiteral("%2 \"%1\" é do uid %3, não do usuário do console: chown %4 \"%1\"")
                        .arg(shownPath(path), QLatin1String(key))
                        .arg(status.st_uid)
                        .arg(::geteuid()));
    // One bit for group or others is enough to refuse: 0640 fails, while 0600 and 0400 pass.
    if (Guarded && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(QStringLiteral("%2 \"%1\" tem modo %3, aberto a outros: chmod 600 \"%1\"")
                        .arg(shownPath(path), QLatin1String(key), modeText(status.st_mode)));
    return readOpened<Buffer>(file, status, path, key, Guarded ? MaxGuardedFileBytes : MaxPlainFileBytes);
}

} // namespace

TarvikBoard::Result<SecretBytes> readGuardedFile(const std::string &path, const char *key)
{
    // An empty string means secure memory is ready. This comes before the file is opened, so no
    // secret is read without a place to hold it.
    if (const std::string problem = prepareSecureMemory(); !problem.empty())
        return fail(
            QStringLiteral("%1 \"%2\": %3").arg(QLatin1String(key), shownPath(path), QString::fromStdString(problem)));
    return readFile<SecretBytes>(path, key);
}

TarvikBoard::Result<std::string> readPlainFile(const std::string &path, const char *key)
{
    return readFile<std::string>(path, key);
}

TarvikBoard::Result<Passwords> parseSecrets(std::string_view text, const std::string &path)
{
    Passwords passwords;
    std::size_t start = 0;
    // start may equal the size: text that ends in a newline has one last empty line, which is
    // skipped, and start then passes the size and ends the loop. Skipped lines count too, so the
    // number in a message is the file's own.
    for (int line = 1; start <= text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view content = trimmed(text.substr(start, end - start));
        start = end + 1;
        // Only a # that comes first after trimming makes a comment; later in the line it is part
        // of the account or password.
        if (content.empty() || content.front() == '#')
            continue;
        const auto where = [&] { return QStringLiteral("Arquivo de senhas \"%1\", linha %2: ").arg(shownPath(path)).arg(line); };
        // The first = splits the line, so a password may hold more of them: "u@d = a=b" gives
        // "a=b". Spaces around the password are trimmed and cannot be part of it.
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos)
            return fail(where() + QStringLiteral("falta o \"=\" (escreva USUÁRIO@DOMÍNIO = SENHA)"));
        std::string account(trimmed(content.substr(0, equals)));
        const std::string_view password = trimmed(content.substr(equals + 1));
        // Both sides of the first @ must hold something: "@d" and "u@" are refused.
        const std::size_t at = account.find('@');
        if (at == 0 || at == std::string::npos || at + 1 == account.size())
            return fail(where() + QStringLiteral("a conta antes do \"=\" não é USUÁRIO@DOMÍNIO"));
        // Domains are compared as the URIs have them: in lowercase.
        account = account.substr(0, at) + lowercase(std::string_view(account).substr(at));
        if (password.empty())
            return fail(where() + QStringLiteral("falta a senha depois do \"=\""));
        // Compared after the domain is lowered, so u@EXAMPLE and u@example are the same account,
        // while U@example is another. Without this test emplace would silently keep the first
        // password.
        if (passwords.count(account))
            return fail(where() + QStringLiteral("conta repetida (uma senha por conta)"));
        passwords.emplace(account, SecretBytes::copyOf(password));
    }
    return passwords;
}

} // namespace TarvikSip
