/*
 * Turns a message number into its listed name, one comparison per entry.
 */
#include "KRWndMessages.h"

const char* KRWndMessageName(UINT message) {
#define KR_WND_MESSAGE_CASE(name, number) \
    if (message == static_cast<UINT>(number)) return #name;
    // Comparisons instead of switch cases, since shared numbers would be duplicate labels.
    KR_WND_MESSAGES(KR_WND_MESSAGE_CASE)
#undef KR_WND_MESSAGE_CASE
    return nullptr;
}
