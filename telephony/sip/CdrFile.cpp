#include "CdrFile.h"

#include "Trimmed.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TarvikSip {

namespace {

using TarvikBoard::fail;

constexpr char Example[] = "/var/log/conferencia/chamadas.csv";

// The console shows a start's reason in 255 bytes, the file and line before
// it: each says the path once, and what to write instead, briefly.
QString pathText(std::string_view path)
{
    return QStringLiteral("sip.cdr = \"%1\"").arg(QString::fromUtf8(path.data(), qsizetype(path.size())));
}

QString folderReason(std::string_view path)
{
    return QStringLiteral("%1 é uma pasta: escreva o caminho de um arquivo nela").arg(pathText(path));
}

bool namesAFolder(std::string_view path)
{
    const std::string_view last = path.substr(path.rfind('/') + 1);
    return last.empty() || last == "." || last == "..";
}

// Opens the file as the writer will, but makes no folder for it: a path
// with a typing error should fail here, not make folders of its own.
QString checkFile(const std::string &path)
{
    // Non-blocking, so that a FIFO without a reader fails instead of waiting.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, CdrFileMode);
    if (fd < 0 && errno == EISDIR)
        return folderReason(path);
    if (fd < 0 && errno == ENOENT) {
        const QString folder = QString::fromStdString(path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)));
        return QStringLiteral("sip.cdr: a pasta %1 não existe (crie-a com mkdir -p %1, ou corrija o caminho)")
            .arg(folder);
    }
    if (fd < 0)
        return QStringLiteral("%1 não abre para acrescentar (%2): dê ao usuário do console escrita no arquivo e na "
                              "pasta")
            .arg(pathText(path), QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status
    {
    };
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular)
        return QStringLiteral("%1 não é um arquivo comum: escreva o caminho de um arquivo").arg(pathText(path));
    return {};
}

} // namespace

TarvikBoard::Result<std::string> parseCdrPath(std::string_view text)
{
    const std::string path(trimmed(text));
    if (path.empty())
        return fail(QStringLiteral("sip.cdr está vazio: escreva o caminho de um arquivo (ex.: %1) ou tire a chave")
                        .arg(QLatin1String(Example)));
    if (path.front() != '/')
        return fail(
            QStringLiteral("%1 não é um caminho absoluto (ex.: %2)").arg(pathText(path), QLatin1String(Example)));
    if (namesAFolder(path))
        return fail(folderReason(path));
    if (const QString wrong = checkFile(path); !wrong.isEmpty())
        return fail(wrong);
    return path;
}

} // namespace TarvikSip
