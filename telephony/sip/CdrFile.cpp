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

QString pathText(std::string_view path)
{
    return QStringLiteral("sip.cdr = \"%1\"").arg(QString::fromUtf8(path.data(), qsizetype(path.size())));
}

QString folderReason(std::string_view path)
{
    return QStringLiteral("%1 é uma pasta: escreva o caminho de um arquivo nela, por exemplo %2")
        .arg(pathText(path), QString::fromUtf8(Example));
}

bool namesAFolder(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    const std::string_view last = path.substr(slash + 1);
    return last.empty() || last == "." || last == "..";
}

// Opens the file as the writer will, without its folders made for it: a
// path with a typing error should fail here, not make folders of its own.
QString checkFile(const std::string &path)
{
    // Non-blocking, so that a FIFO without a reader fails instead of waiting.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, CdrFileMode);
    if (fd < 0 && errno == EISDIR)
        return folderReason(path);
    if (fd < 0 && errno == ENOENT) {
        const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
        return QStringLiteral("%1: a pasta %2 não existe (crie-a com mkdir -p %2, ou escreva um caminho numa pasta "
                              "que exista)")
            .arg(pathText(path), QString::fromStdString(folder));
    }
    if (fd < 0)
        return QStringLiteral("%1 não abre para acrescentar linhas (%2): dê ao usuário do console permissão de "
                              "escrita no arquivo ou na pasta, ou escolha outro caminho")
            .arg(pathText(path), QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status
    {
    };
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular)
        return QStringLiteral("%1 não é um arquivo comum: escreva o caminho de um arquivo, por exemplo %2")
            .arg(pathText(path), QString::fromUtf8(Example));
    return {};
}

} // namespace

TarvikBoard::Result<std::string> parseCdrPath(std::string_view text)
{
    const std::string path(trimmed(text));
    if (path.empty())
        return fail(QStringLiteral("sip.cdr está vazio: escreva o caminho do arquivo em que cada chamada ganha uma "
                                   "linha, por exemplo %1, ou tire a chave")
                        .arg(QString::fromUtf8(Example)));
    if (path.front() != '/')
        return fail(QStringLiteral("%1 não é um caminho absoluto: escreva-o a partir da raiz, por exemplo %2 (o "
                                   "console pode ser iniciado em qualquer pasta)")
                        .arg(pathText(path), QString::fromUtf8(Example)));
    if (namesAFolder(path))
        return fail(folderReason(path));
    if (const QString wrong = checkFile(path); !wrong.isEmpty())
        return fail(wrong);
    return path;
}

} // namespace TarvikSip
