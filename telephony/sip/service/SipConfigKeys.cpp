/*
 * Builds the table that describes the SIP configuration keys: for each one its name, the values it
 * accepts, its default and a sentence of help, in Portuguese. Most defaults are read from a
 * default-constructed SipSettings and many ranges from the limit constants, so those texts follow
 * the code when a value changes. The small helpers turn lists and ranges into text, and the table
 * is built once, at the first call.
 */
#include "SipConfigKeys.h"

#include "SipSettings.h"

#include <QStringList>

namespace TarvikSip {

namespace {

// An empty list gives an empty text, not the word used for keys without a default.
QString networksText(const std::vector<IpNetwork> &networks)
{
    QStringList texts;
    for (const IpNetwork &network : networks)
        texts.append(QString::fromStdString(network.text()));
    return texts.join(QStringLiteral(", "));
}

// The order of the list is kept, because for sip.codecs it is the order of preference.
QString codecNames(const std::vector<Codec> &codecs)
{
    QStringList names;
    for (const Codec codec : codecs)
        names.append(QLatin1String(codecName(codec)));
    return names.join(QStringLiteral(", "));
}

// "0 (WHAT) ou MIN a MAX UNIT"
QString zeroOrRange(const char *zero, uint32_t min, uint32_t max, const char *unit)
{
    // With "nunca", 5, 60 and "segundos" this gives "0 (nunca) ou 5 a 60 segundos". Both words
    // pass through QLatin1String, so they must be plain ASCII: an accented letter in a UTF-8
    // source would come out as two wrong characters. It suits only keys where 0 switches something
    // off; sip.dial_timeout has no such value and writes its range itself.
    return QStringLiteral("0 (%1) ou %2 a %3 %4")
        .arg(QLatin1String(zero), QString::number(min), QString::number(max), QLatin1String(unit));
}

} // namespace

// The defaults are those of SipSettings, which stand without the key.
const std::vector<TarvikBoard::ConfigKey> &sipConfigKeys()
{
    // Must come before Keys, which reads it: these statics are initialized in the order they are
    // written, on the first call, and the language makes that initialization safe between threads.
    static const SipSettings Defaults;
    // Stands in the default column for keys that do nothing until they are given, such as sip.cdr
    // or card.N.register.
    static const QString None = QStringLiteral("nenhum");
    // Shared by the total limit and the one per address, so both show the same upper bound.
    static const QString Connections = QStringLiteral("1 a %1").arg(MaxConnectionLimit);
    // Each entry holds the key, the accepted values, the default and the help, in that order.
    // Where the default is a behaviour and not a value, as for sip.tls_ca, sip.public_address or
    // card.N.digest, it is written out in words and must be kept true by hand; so must literal
    // ranges such as that of sip.rtp_ports. The N in card.N keys stands for the number of a SIP
    // card, so those names are patterns and do not match a key in the file letter by letter.
    static const std::vector<TarvikBoard::ConfigKey> Keys{
        {"sip.listen", QStringLiteral("[udp:|tcp:|tls:]ENDEREÇO:PORTA[, ...], IPv6 entre colchetes"),
         QString::fromStdString(listenText(Defaults.listen)), QStringLiteral("Onde as linhas SIP escutam.")},
        {"sip.rtp_ports", QStringLiteral("PRIMEIRA-ÚLTIMA, de 1024 a 65535"),
         QString::fromStdString(Defaults.rtpPorts.text()),
         QStringLiteral("As portas de mídia: um par (par para RTP, a seguinte para RTCP) por linha SIP.")},
        {"sip.allow", QStringLiteral("REDE[, REDE...] em CIDR"), networksText(Defaults.allow),
         QStringLiteral("De onde se aceitam pedidos e mídia; os demais pedidos recebem 403.")},
        {"sip.codecs", QStringLiteral("opus, G722, PCMA e PCMU, cada um no máximo uma vez, em ordem de preferência"),
         codecNames(Defaults.codecs), QStringLiteral("Os codecs que as linhas oferecem e aceitam.")},
        {"sip.media_encryption", QStringLiteral("none, sdes ou sdes-required"),
         QString::fromLatin1(mediaEncryptionName(Defaults.mediaEncryption)),
         QStringLiteral("SRTP com chaves SDES: oferecido (sdes) ou exigido (sdes-required).")},
        {"sip.outbound_proxy", QStringLiteral("sip:ENDEREÇO[:PORTA][;transport=udp|tcp|tls]"), None,
         QStringLiteral("Para onde vão os registros das placas, no lugar do registrador.")},
        {"sip.secrets", QStringLiteral("CAMINHO absoluto de um arquivo do usuário do console, modo 600"), None,
         QStringLiteral("As senhas das contas, uma por linha: USUÁRIO@DOMÍNIO = SENHA.")},
        {"sip.tls_certificate",
         QStringLiteral("CAMINHO absoluto de um PEM com o certificado e a sua chave privada, modo 600"), None,
         QStringLiteral("O certificado com que as linhas escutam em tls: e se apresentam.")},
        {"sip.tls_ca", QStringLiteral("CAMINHO absoluto de um PEM de autoridades"),
         QStringLiteral("as do sistema"), QStringLiteral("As autoridades que atestam registradores e proxies.")},
        {"sip.max_connections", Connections, QString::number(Defaults.maxConnections),
         QStringLiteral("Conexões TCP e TLS de chamadores abertas ao mesmo tempo, ao todo.")},
        {"sip.max_connections_per_address", Connections, QString::number(Defaults.maxConnectionsPerAddress),
         QStringLiteral("Conexões TCP e TLS abertas ao mesmo tempo por um mesmo endereço.")},
        {"sip.max_requests_per_address",
         zeroOrRange("sem limite", MinRequestsPerAddress, MaxRequestsPerAddress, "pedidos por segundo"),
         QString::number(Defaults.maxRequestsPerAddress),
         QStringLiteral("Pedidos SIP por segundo de um mesmo endereço de sip.allow; os que passam são "
                        "descartados.")},
        {"sip.keepalive", zeroOrRange("nenhum", MinKeepaliveSeconds, MaxKeepaliveSeconds, "segundos"),
         QString::number(Defaults.keepaliveSeconds),
         QStringLiteral("O intervalo dos keep-alives ao servidor de registro em uso.")},
        {"sip.public_address", QStringLiteral("ENDEREÇO IPv4 ou IPv6"),
         QStringLiteral("o que o registrador vê (received, rport)"),
         QStringLiteral("O endereço que um roteador com redirecionamento fixo de portas encaminha ao console.")},
        {"sip.cdr", QStringLiteral("CAMINHO absoluto de um arquivo"), None,
         QStringLiteral("O registro das chamadas SIP (veja abaixo).")},
        {"sip.concealment", QStringLiteral("on ou off"),
         Defaults.concealment ? QStringLiteral("on") : QStringLiteral("off"),
         QStringLiteral("Com on, o áudio que não chegou é refeito pelo codec; com off, é silêncio.")},
        {"sip.media_timeout", zeroOrRange("nunca", MinSilenceSeconds, MaxSilenceSeconds, "segundos"),
         QString::number(Defaults.mediaTimeoutSeconds),
         QStringLiteral("Uma chamada de que nem RTP nem RTCP chega por esse tempo termina com um BYE.")},
        {"sip.hold_timeout", zeroOrRange("nunca", MinSilenceSeconds, MaxSilenceSeconds, "segundos"),
         QString::number(Defaults.holdTimeoutSeconds),
         QStringLiteral("O mesmo que sip.media_timeout, enquanto o chamador põe a chamada em espera.")},
        {"sip.dial_timeout", QStringLiteral("%1 a %2 segundos").arg(MinDialSeconds).arg(MaxDialSeconds),
         QString::number(Defaults.dialTimeoutSeconds),
         QStringLiteral("Uma chamada feita pelo console que não é atendida nesse tempo é abandonada.")},
        {"card.N.register", QStringLiteral("sip:USUÁRIO@REGISTRADOR[:PORTA][;transport=udp|tcp|tls]"), None,
         QStringLiteral("A conta em que a placa SIP N se registra; a senha vem de sip.secrets.")},
        {"card.N.digest", QStringLiteral("sha-256 ou md5"), QStringLiteral("o que o registrador pedir"),
         QStringLiteral("O único algoritmo com que o registro de card.N.register responde ao registrador.")},
        {"card.N.dial_prefix", QStringLiteral("DÍGITOS: 0-9, * e #, com + opcional no início"), None,
         QStringLiteral("Posto antes de cada número que uma porta da placa SIP N disca.")},
        {"card.N.caller_id", QStringLiteral("USUÁRIO: letras, dígitos e - _ . ! ~ +"),
         QStringLiteral("o usuário de card.N.register, senão o número da porta"),
         QStringLiteral("O usuário do From das chamadas que as portas da placa SIP N fazem.")},
    };
    // The reference stays valid until the program's static objects are destroyed, so callers need
    // no copy. Every call returns the same table.
    return Keys;
}

} // namespace TarvikSip
