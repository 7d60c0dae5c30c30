/*
 * Renders calls as readable text and keeps the latest ones. formatCall joins operationName and the
 * formatValue of the arguments in their order, without a result; CallTrace then stores whatever
 * finished lines it is given, dropping the oldest at capacity.
 */
#include "CallTrace.h"

namespace TarvikBoard {

namespace {

QString quoted(const QString &text)
{
    QString result = QStringLiteral("\"");
    for (const QChar ch : text) {
        // The backslash is escaped too, so that a typed \n can be told from a real line break.
        if (ch == u'"' || ch == u'\\')
            result += u'\\' + QString(ch);
        else if (ch == u'\n')
            result += QStringLiteral("\\n");
        else if (ch == u'\r')
            result += QStringLiteral("\\r");
        else if (ch == u'\t')
            result += QStringLiteral("\\t");
        else if (ch.unicode() < 0x20)
            result += QStringLiteral("\\u%1").arg(ch.unicode(), 4, 16, QLatin1Char('0'));
        else
            result += ch;
    }
    return result + u'"';
}

} // namespace

QString operationName(TarvikLib::DispId id)
{
    const QString name = TarvikLib::dispIdName(id);
    return name.isEmpty() ? QStringLiteral("#%1").arg(static_cast<std::int32_t>(id)) : name;
}

QString formatValue(const TarvikLib::Variant &value)
{
    if (const auto *v16 = std::get_if<std::int16_t>(&value))
        return QString::number(*v16);
    if (const auto *v32 = std::get_if<std::int32_t>(&value))
        return QString::number(*v32);
    if (const auto *flag = std::get_if<bool>(&value))
        return *flag ? QStringLiteral("true") : QStringLiteral("false");
    if (const auto *text = std::get_if<QString>(&value))
        return quoted(*text);
    // The buffer's contents are not read, just its presence shown.
    if (std::holds_alternative<TarvikLib::TextBufferRef>(value))
        return QStringLiteral("buffer");
    return QString();
}

QString formatCall(TarvikLib::DispId id, const TarvikLib::VariantList &args)
{
    QStringList shown;
    for (const TarvikLib::Variant &arg : args)
        shown.append(formatValue(arg));
    return operationName(id) + u'(' + shown.join(QStringLiteral(", ")) + u')';
}

void CallTrace::add(const QString &line)
{
    // Room is made before the new line goes in, so the size never passes Capacity. Testing for
    // equality is enough because entries grows here alone, by one line at a time.
    if (entries.size() == Capacity)
        entries.pop_front();
    entries.push_back(line);
}

QStringList CallTrace::lines() const
{
    return QStringList(entries.begin(), entries.end());
}

void CallTrace::clear()
{
    entries.clear();
}

} // namespace TarvikBoard
