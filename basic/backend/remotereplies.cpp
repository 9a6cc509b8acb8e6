// Basic's readers of replies from the remote communications program and from peer stations.
#include "basic/backend/remotereplies.h"

#include <string>

#include "base/values/bxpdata.h"
#include "basic/backend/errors.h"
#include "bxpsupport/bxp.h"
#include "base/values/value.h"

namespace {

// The zero-terminated text at the read position; false when the field ends before its zero.
bool ReadText(TBXPData& data, std::string& text) {
    text.clear();
    char c = 0;
    while (data.Read(c)) {
        if (c == '\0') return true;
        text += c;
    }
    return false;
}

// Appends v as the next of count values: the first is the result itself, the second makes it
// an Array of both.
void AddValue(TBasicValue& result, int& count, const TBasicValue& v) {
    if (count == 0) {
        result.Assign(v);
    } else {
        if (count == 1) {
            TBasicValue first(result);
            result.SetArray();
            result.Element(0)->Assign(first);
        }
        if (TBasicValue* cell = result.Element(count)) cell->Assign(v);
    }
    ++count;
}

}  // namespace

int BasicReadBXPStat(TBXPData& reply, TBasicValue& result) {
    if (!result.IsArray()) result.SetArray();
    TProtoOpcode op;
    int len = 0;
    if (!reply.Read(op, len) || op != TProtoOpcode::BXPStat) return BASIC_ERR_OK;
    int c[6] = {};
    for (int& n : c)
        if (!reply.Read(n)) return BASIC_ERR_REMOTE_COMM_ERROR;
    // The fourth and fifth counters are shown as one sum.
    const int shown[6] = {c[0], c[1], c[2], c[3], static_cast<int>(static_cast<uint32_t>(c[3]) + static_cast<uint32_t>(c[4])),
                          c[5]};
    for (int i = 0; i < 6; ++i) result.Element(i)->SetInteger(shown[i]);
    return BASIC_ERR_OK;
}

int BasicReadMailBox(TBXPData& reply, TBasicValue& mail) {
    mail.SetArray();
    TProtoOpcode op;
    int len = 0;
    if (!reply.Read(op, len) || op != TProtoOpcode::MailBox) return BASIC_ERR_REMOTE_COMM_ERROR;
    std::string text;
    for (int i = 0; i < TBasicArray::MaxElements; ++i) {
        // The field may end after a whole text; a text cut short by its end is damage.
        if (!ReadText(reply, text)) return text.empty() ? BASIC_ERR_OK : BASIC_ERR_REMOTE_COMM_ERROR;
        if (text.empty()) return BASIC_ERR_OK;
        mail.Element(i)->SetString(text.data(), static_cast<int>(text.size()));
    }
    return BASIC_ERR_OK;
}

int BasicReadValueReply(TBXPData& reply, TBasicValue& result, int& count) {
    count = 0;
    TProtoOpcode op;
    int len = 0;
    while (reply.Read(op, len)) {
        if (op == TProtoOpcode::BadPassword || op == TProtoOpcode::PleaseLogin) return BASIC_ERR_TELNET_LOGIN_DENIED;
        if (op != TProtoOpcode::Value) return BASIC_ERR_TELNET_BAD_REPLY;
        std::string name;
        unsigned char values = 0;
        if (!ReadText(reply, name) || !reply.Read(values)) return BASIC_ERR_TELNET_BAD_REPLY;
        for (int i = 0; i < values; ++i) {
            unsigned char index = 0;
            int type = bxpNil;
            TValue value;
            if (!reply.Read(index) || !TBXP::ReadValue(reply, type, value)) return BASIC_ERR_TELNET_BAD_REPLY;
            if (type == bxpNil) return BASIC_ERR_BAD_QUALITY;
            TBasicValue v;
            v.FromTValue(value);
            AddValue(result, count, v);
        }
    }
    return BASIC_ERR_OK;
}
