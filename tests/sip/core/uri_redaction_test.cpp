// A configured URI as a reason quotes it: with its password, if it has one,
// written "…", and otherwise as it was.
#include "UriRedaction.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RedactionCase
{
    const char *name;
    const char *uri;
    // The whole text is compared, so a row also fixes that the scheme, user, host, port and
    // parameters come back untouched, capitals included.
    const char *shown;
};

// Named apart from the function it tests; the rows need no SIP parser, as the input may be no
// valid URI.
class UriRedaction : public testing::TestWithParam<RedactionCase>
{
};

TEST_P(UriRedaction, HidesOnlyThePassword)
{
    EXPECT_EQ(TarvikSip::withoutPassword(GetParam().uri), GetParam().shown);
}

// The password starts after the first ':' past a known scheme and ends at the last '@'. In
// "sip:user:se@cr@et@host" all of "se@cr@et" is hidden; ending at the first '@' would show the
// rest. An empty password is marked too. Without an '@' there is no user part, so the colons in
// "sip:host:5060" or in an IPv6 address hide nothing.
INSTANTIATE_TEST_SUITE_P(
    Sip, UriRedaction,
    testing::Values(RedactionCase{"Sip", "sip:user:secret@host", "sip:user:…@host"},
                    RedactionCase{"SipsWithPort", "sips:user:secret@host:5061", "sips:user:…@host:5061"},
                    RedactionCase{"SchemeInCapitals", "SIP:User:secret@Host;transport=tcp",
                                  "SIP:User:…@Host;transport=tcp"},
                    RedactionCase{"AtInThePassword", "sip:user:se@cr@et@host", "sip:user:…@host"},
                    RedactionCase{"SemicolonInThePassword", "sip:user:se;cr=et@host;transport=tls",
                                  "sip:user:…@host;transport=tls"},
                    RedactionCase{"ColonInThePassword", "sip:user:se:cret@host:5060", "sip:user:…@host:5060"},
                    RedactionCase{"Ipv6Host", "sip:user:secret@[2001:db8::1]:5060", "sip:user:…@[2001:db8::1]:5060"},
                    RedactionCase{"EmptyPassword", "sip:user:@host", "sip:user:…@host"},
                    RedactionCase{"WithoutScheme", "user:secret@host", "user:…@host"},
                    // An unknown scheme's ':' is taken for the user's: more is hidden.
                    RedactionCase{"MisspeltScheme", "sipp:user:secret@host", "sipp:…@host"},
                    RedactionCase{"NoPassword", "sip:user@host:5060;transport=udp", "sip:user@host:5060;transport=udp"},
                    RedactionCase{"NoPasswordIpv6", "sip:user@[::1]:5062", "sip:user@[::1]:5062"},
                    RedactionCase{"NoUser", "sip:host:5060", "sip:host:5060"},
                    RedactionCase{"NoUserIpv6", "sips:[::1]:5061;transport=tls", "sips:[::1]:5061;transport=tls"},
                    RedactionCase{"NotAUri", "proxy.example", "proxy.example"}, RedactionCase{"Empty", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
