// The RTP pairs a call binds: a pair another program holds is skipped, and a
// bind that fails for another reason says so, instead of calling every pair
// taken.
#include "LibreHeaders.h"
#include "RtpPortPool.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace TarvikSip;

namespace {

void ignoreRtp(const struct sa *, const struct rtp_header *, struct mbuf *, void *) { }

class RtpPortPoolTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(libre_init(), 0);
        sa_set_str(&ip, "127.0.0.1", 0);
        // A port of ours: the pair that holds it is taken for as long as the test runs.
        held = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in address
        {
        };
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(held, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        getsockname(held, reinterpret_cast<struct sockaddr *>(&address), &size);
        heldPort = ntohs(address.sin_port);
    }
    void TearDown() override
    {
        close(held);
        libre_close();
    }

    // The one pair holding our port.
    PortRange heldPair() const
    {
        const uint16_t first = uint16_t(heldPort & ~1);
        return {first, uint16_t(first + 1)};
    }

    struct sa ip;
    int held = -1;
    uint16_t heldPort = 0;
};

TEST_F(RtpPortPoolTest, EveryPairTakenSaysSo)
{
    RtpPortPool pool(heldPair());
    struct rtp_sock *rtp = nullptr;
    EXPECT_EQ(pool.bind(&rtp, ip, ignoreRtp, nullptr), 0);
    EXPECT_EQ(pool.failure().status, 503);
    EXPECT_EQ(pool.failure().reason, "nenhum par de portas RTP livre em sip.rtp_ports (" + heldPair().text() + ")");
    EXPECT_EQ(pool.freePairs(), 1) << "a taken pair stays in the pool for later calls";
}

TEST_F(RtpPortPoolTest, NoDescriptorLeftIsNamed)
{
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit exhausted
    {
        rlim_t(dup(0)), limit.rlim_max
    };
    close(int(exhausted.rlim_cur));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    RtpPortPool pool(heldPair());
    struct rtp_sock *rtp = nullptr;
    const uint16_t bound = pool.bind(&rtp, ip, ignoreRtp, nullptr);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(pool.failure().reason,
              "não foi possível abrir um par de portas RTP: " + std::string(std::strerror(EMFILE)));
}

} // namespace
