// The hosts file read as the system's resolver reads it: comments, aliases,
// any case, both families, and lines that are not entries.
#include "HostsFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using TarvikSip::hostsFileAddresses;

// Each line serves a row of the table below. The first two give localhost one address per family,
// and the two voice lines show that a repeated name gathers its addresses in file order.
constexpr char Hosts[] = "# the LAN's PBX has no DNS record\n"
                         "127.0.0.1\tlocalhost\n"
                         "::1 localhost ip6-localhost\n"
                         "10.1.1.5   pbx.office.lan   PBX   # the old name too\n"
                         "#10.1.1.6 pbx-test\n"
                         "not-an-address pbx-broken\n"
                         "\n"
                         "10.1.1.7 voice\n"
                         "10.1.1.8 voice\n";

// An expected lookup. An empty list means the name must yield nothing, as for office.lan, which is
// only the tail of a listed name.
struct Row
{
    const char *name;
    std::vector<const char *> addresses;
};

TEST(HostsFile, GivesTheAddressesOfANameInItsOrder)
{
    QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("hosts"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Hosts);
    // Closed before any lookup, so that the buffered text is on disk when the file is read by its
    // path.
    file.close();
    const std::vector<Row> rows{
        {"localhost", {"127.0.0.1", "::1"}}, {"ip6-localhost", {"::1"}}, {"pbx", {"10.1.1.5"}},
        {"PBX.Office.LAN", {"10.1.1.5"}},    {"pbx-test", {}},           {"pbx-broken", {}},
        {"voice", {"10.1.1.7", "10.1.1.8"}}, {"office.lan", {}},
    };
    for (const Row &row : rows) {
        std::vector<std::string> found;
        for (const TarvikSip::IpAddress &address : hostsFileAddresses(row.name, path.toLocal8Bit().constData()))
            found.push_back(address.text());
        EXPECT_EQ(found, std::vector<std::string>(row.addresses.begin(), row.addresses.end())) << row.name;
    }
    // A file that cannot be opened gives an empty list, the same result as an unknown name.
    EXPECT_TRUE(hostsFileAddresses("localhost", "/nonexistent/hosts").empty());
}

} // namespace
