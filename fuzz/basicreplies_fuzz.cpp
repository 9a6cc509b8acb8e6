// Basic's readers of remote replies: any bytes as the reply to GetBXPStat, to GetMailBox and to
// a ValueReq. Each ends in values or one of its error codes; a BXPStat is read whole or not at
// all, mailbox texts hold no zero byte, and every value counted is in the result.
// fuzz-links: Basic Ulvik Utils
#include <vector>

#include "base/values/bxpdata.h"
#include "basic/backend/errors.h"
#include "basic/backend/remotereplies.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return 0;
    TData bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));

    TBXPData stat;
    stat.Set(bytes);
    TBasicValue counters;
    const int statError = BasicReadBXPStat(stat, counters);
    FUZZ_CHECK(statError == BASIC_ERR_OK || statError == BASIC_ERR_REMOTE_COMM_ERROR);
    FUZZ_CHECK(counters.IsArray());
    FUZZ_CHECK(counters.UBound() == -1 || (statError == BASIC_ERR_OK && counters.UBound() == 5));

    TBXPData mailBox;
    mailBox.Set(bytes);
    TBasicValue mail;
    const int mailError = BasicReadMailBox(mailBox, mail);
    FUZZ_CHECK(mailError == BASIC_ERR_OK || mailError == BASIC_ERR_REMOTE_COMM_ERROR);
    FUZZ_CHECK(mail.IsArray());
    for (int i = 0; i <= mail.UBound(); ++i) {
        const TBasicValue& text = mail.ElementRef(i);
        FUZZ_CHECK(text.IsString() && text.GetString().GetLength() > 0);
        for (int k = 0; k < text.GetString().GetLength(); ++k) FUZZ_CHECK(text.GetString()[k] != '\0');
    }

    TBXPData reply;
    reply.Set(bytes);
    TBasicValue values;
    int count = -1;
    const int valueError = BasicReadValueReply(reply, values, count);
    FUZZ_CHECK(valueError == BASIC_ERR_OK || valueError == BASIC_ERR_BAD_QUALITY ||
               valueError == BASIC_ERR_TELNET_BAD_REPLY || valueError == BASIC_ERR_TELNET_LOGIN_DENIED);
    FUZZ_CHECK(count >= 0 && count <= static_cast<int>(size));
    if (count <= 1) FUZZ_CHECK(!values.IsArray());
    if (count >= 2) FUZZ_CHECK(values.IsArray() && values.UBound() == count - 1);
    return 0;
}
