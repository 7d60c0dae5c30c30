// A SIP message as libre reads it off the wire, from the text a test writes.
#pragma once

#include "LibreHandle.h"
#include "LibreHeaders.h"

#include <gtest/gtest.h>

#include <string>

// Null, and a failure of the test, when libre cannot read the text.
inline TarvikSip::LibreHandle<struct sip_msg> decodedSip(const std::string &text)
{
    const TarvikSip::LibreHandle<struct mbuf> buffer(mbuf_alloc(text.size()));
    mbuf_write_str(buffer.get(), text.c_str());
    buffer->pos = 0;
    TarvikSip::LibreHandle<struct sip_msg> msg;
    EXPECT_EQ(sip_msg_decode(out(msg), buffer.get()), 0) << text;
    return msg;
}
