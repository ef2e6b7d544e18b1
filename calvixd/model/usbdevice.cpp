/*
 * Device-model helpers: whether an absent record may be dropped, writing a connection kind into
 * the device flags, and the MD5 identity digest that device ids rest on.
 */
#include "calvixd/model/usbdevice.h"

#include <cstdio>
#include <cstring>

bool UsbDevice::CanForget()
{
    if (shareMode != SHARE_MODE_NONE)
        return false;
    // Hidden is set even when the answer is false, so a record kept only for its settings is still
    // hidden.
    flags |= DEVICE_FLAG_HIDDEN;
    // A remembered record that never met its device has no reset mode yet:
    // that is no setting of its own either.
    bool defaultReset = resetMode == DEVICE_RESET_MODE_HARD || resetMode == DEVICE_RESET_MODE_UNSET;
    return timeout == 0 && defaultReset && nickname.empty() && aclRules.empty() && aclMode == 0;
}

uint32_t SetClientKindFlags(uint32_t flags, uint32_t kind)
{
    // The old kind bits are cleared first, so a new kind never combines with the previous one. An
    // unknown kind leaves the field cleared.
    flags &= DEVICE_CLIENT_KIND_CLEAR_MASK;
    switch (kind) {
    case CONNECTION_KIND_RDP:
        return flags | 0x2000;
    case CONNECTION_KIND_TCP:
        return flags | 0x4000;
    case CONNECTION_KIND_UDP:
        return flags | 0x8000;
    case CONNECTION_KIND_512:
        return flags | 0x10000;
    case CONNECTION_KIND_PIPE:
        return flags | 0x18000;
    default:
        return flags;
    }
}

void ComputeDeviceIdentity(uint16_t vendorId, uint16_t productId, const std::string& identityText,
                           uint8_t digest[MD5_DIGEST_SIZE])
{
    constexpr size_t textLimit = 300;
    constexpr size_t minimumHashed = 64;
    char text[textLimit];
    // The buffer is zeroed so that a text shorter than 64 bytes is padded with zeros in the hash.
    // snprintf truncates the text at 299 characters.
    memset(text, 0, sizeof(text));
    snprintf(text, sizeof(text), "Vid_%.4x&Pid_%.4x&Busid_%s", vendorId, productId, identityText.c_str());
    size_t length = strlen(text);
    MD5_CONTEXT context;
    Md5Init(&context);
    // For example, vid 1234, pid abcd and busid "1-2" give the 27-character
    // "Vid_1234&Pid_abcd&Busid_1-2", which is hashed as 64 bytes including 37 trailing zeros.
    Md5Update(&context, text, length < minimumHashed ? minimumHashed : length);
    Md5Final(&context, digest);
}
