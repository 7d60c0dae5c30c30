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

// What the writer will meet, from the file's metadata alone: the start
// writes nothing (files are written only by the storage writer, off this
// thread), and makes no folder, so that a path with a typing error fails
// here rather than make folders of its own.
QString checkFile(const std::string &path)
{
    const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    struct stat status;
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return folderReason(path);
        if (!S_ISREG(status.st_mode))
            return QStringLiteral("%1 não é um arquivo comum: escreva o caminho de um arquivo").arg(pathText(path));
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            return QStringLiteral("%1 não aceita escrita (%2): dê ao usuário do console escrita nele")
                .arg(pathText(path), QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    if (errno != ENOENT || ::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return QStringLiteral("sip.cdr: a pasta %1 não existe (crie-a com mkdir -p %1, ou corrija o caminho)")
            .arg(QString::fromStdString(folder));
    // The file is new: the writer creates it there.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return QStringLiteral("sip.cdr: a pasta %1 não aceita arquivos novos (%2): dê ao usuário do console escrita "
                              "nela")
            .arg(QString::fromStdString(folder), QString::fromLocal8Bit(std::strerror(errno)));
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
