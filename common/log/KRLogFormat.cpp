// The logger's bounded printf. Works on the caller's stack only: no heap,
// no locale, usable from a signal handler for integer and text items.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KRLog.h"

namespace {

// Formats printf-like text into a buffer the caller supplies. KRLogFormatV walks the format once
// and boils each conversion down to a set of these flag bits, a width, a precision and a length
// code, then takes the matching argument and hands it to Number, Padded or Float. Those three work
// out the padding and append through one shared Out, which clips at the end of the buffer but goes
// on counting. Width and precision use -1 for "not given", so the helpers can tell that from an
// explicit 0. Because clipping happens only in Out, the helpers never check for room themselves.
enum : unsigned { kLeft = 1, kPlus = 2, kSpace = 4, kSpecial = 8, kZero = 16 };

// Sink for all output of one format call. A write must test pos < room before it subtracts: pos
// runs on past room once the text is cut, and room - pos would wrap to a huge unsigned number.
struct Out {
    char* buf;
    size_t room;
    size_t pos;  // what the whole text would take, room or not
    void Put(char c) {
        if (pos < room) buf[pos] = c;
        ++pos;
    }
    void Fill(char c, int n) {
        // Callers pass width minus length unchecked, so a missing width (-1) or an item longer
        // than its width arrives here as a negative count and adds nothing.
        if (n <= 0) return;
        const size_t want = static_cast<size_t>(n);
        if (pos < room) memset(buf + pos, c, room - pos < want ? room - pos : want);
        pos += want;
    }
    void Text(const char* s, size_t n) {
        if (pos < room) {
            const size_t k = room - pos < n ? room - pos : n;
            // Most items are a few bytes: a call to the library costs more.
            if (k <= 16) {
                for (size_t i = 0; i < k; ++i) buf[pos + i] = s[i];
            } else {
                memcpy(buf + pos, s, k);
            }
        }
        pos += n;
    }
};

// Takes the magnitude and the sign separately, so one routine serves signed and unsigned values of
// every length. The parts go out in a fixed order: spaces, sign, prefix, zeros for the width,
// zeros for the precision, digits, trailing spaces. For example "%#010x" with 255 has 2 digits and
// a 2-character prefix, so total is 4, 6 zeros are filled and the result is "0x000000ff".
void Number(Out& o, unsigned long long num, bool neg, bool isSigned, unsigned base, int width, int prec,
            unsigned flags, bool upper) {
    const char* digitsSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits from the end of tmp backwards; constant divisors for each base.
    char tmp[72];
    // The digits come out lowest first, so they are stored from the end towards the front and d
    // ends on the highest one. A 64-bit value needs at most 22 digits, in octal, so tmp cannot run
    // out.
    char* const end = tmp + sizeof(tmp);
    char* d = end;
    // As in C, zero with an explicit precision of 0 has no digits at all: "%.0d" prints nothing
    // for 0. The do loops below otherwise give zero its single "0".
    if (!(num == 0 && prec == 0)) {
        if (base == 10) {
            do {
                *--d = static_cast<char>('0' + num % 10);
                num /= 10;
            } while (num);
        } else if (base == 16) {
            do {
                *--d = digitsSet[num & 15];
                num >>= 4;
            } while (num);
        } else {
            do {
                *--d = static_cast<char>('0' + (num & 7));
                num >>= 3;
            } while (num);
        }
    }
    const int n = static_cast<int>(end - d);
    char sign = 0;
    if (isSigned) {
        if (neg)
            sign = '-';
        else if (flags & kPlus)
            sign = '+';
        else if (flags & kSpace)
            sign = ' ';
    }
    const char* prefix = "";
    int prefixLen = 0;
    if (flags & kSpecial) {
        // Zero gets no 0x, whether it shows as "0" or as no digits.
        if (base == 16 && n > 0 && !(n == 1 && d[0] == '0')) {
            prefix = upper ? "0X" : "0x";
            prefixLen = 2;
        }
        // The octal prefix is added only when no leading zero would appear otherwise. 8 with "%#o"
        // gives "010"; with "%#.3o" the precision already supplies that zero, so a prefix would
        // make one too many.
        if (base == 8 && (n == 0 || d[0] != '0') && prec <= n) {
            prefix = "0";
            prefixLen = 1;
        }
    }
    // An explicit precision switches zero padding off, so "%08.3d" with 5 gives five spaces and
    // "005". This must come before the fills below, which choose between spaces and zeros by this
    // flag.
    if (prec >= 0) flags &= ~kZero;
    const int len = n > prec ? n : prec;
    const int total = (sign ? 1 : 0) + prefixLen + len;
    if (!(flags & (kLeft | kZero))) o.Fill(' ', width - total);
    if (sign) o.Put(sign);
    o.Text(prefix, static_cast<size_t>(prefixLen));
    if ((flags & kZero) && !(flags & kLeft)) o.Fill('0', width - total);
    o.Fill('0', prec - n);
    o.Text(d, static_cast<size_t>(n));
    if (flags & kLeft) o.Fill(' ', width - total);
}

// Pads with spaces only; the zero flag has no effect on text. The width is a minimum, so a longer
// text is not cut.
void Padded(Out& o, const char* s, size_t n, int width, unsigned flags) {
    const int pad = width - static_cast<int>(n);
    if (!(flags & kLeft)) o.Fill(' ', pad);
    o.Text(s, n);
    if (flags & kLeft) o.Fill(' ', pad);
}

// Floating point through the C library into a stack buffer; exponents are
// then widened to three digits and the width applied here.
void Float(Out& o, long double v, bool isLong, char conv, int width, int prec, unsigned flags) {
    if (prec < 0) prec = 6;
    // The cap keeps a double within tmp even in "%f" form: 309 integer digits, a point, 62
    // decimals and a sign make 373 characters.
    if (prec > 62) prec = 62;
    if ((conv == 'g' || conv == 'G') && prec == 0) prec = 1;
    char cfmt[16];
    int k = 0;
    // Rebuilds a small format for the C library. Width, left alignment and zero padding are left
    // out on purpose: the exponent may still grow, and padding done before that would come out too
    // wide.
    cfmt[k++] = '%';
    if (flags & kSpecial) cfmt[k++] = '#';
    if (flags & kPlus)
        cfmt[k++] = '+';
    else if (flags & kSpace)
        cfmt[k++] = ' ';
    cfmt[k++] = '.';
    cfmt[k++] = '*';
    if (isLong) cfmt[k++] = 'L';
    cfmt[k++] = conv;
    cfmt[k] = 0;
    // The library is told of 4 bytes fewer than there are, which leaves room for the zeros
    // inserted into the exponent, at most 2 of them.
    char tmp[640];
    // A double goes to the C library as a double: the same digits, without
    // the slower long double conversion.
    int n = isLong ? snprintf(tmp, sizeof(tmp) - 4, cfmt, prec, v)
                   : snprintf(tmp, sizeof(tmp) - 4, cfmt, prec, static_cast<double>(v));
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what it stored. A huge long double in "%f" form
    // can exceed the buffer, so n is brought back to the characters really present.
    if (n > static_cast<int>(sizeof(tmp)) - 5) n = static_cast<int>(sizeof(tmp)) - 5;
    const bool finite = std::isfinite(v);
    if (finite) {
        for (int i = 0; i < n; ++i) {
            if (tmp[i] != 'e' && tmp[i] != 'E') continue;
            // The exponent digits start after the letter and its sign, at i + 2. For "1.5e+05" n
            // is 7 and i is 3, so there are 2 digits; they move up by one and a '0' fills the gap,
            // giving "1.5e+005". Exponents of three or more digits stay as they are.
            const int digits = n - (i + 2);
            if (digits > 0 && digits < 3) {
                const int add = 3 - digits;
                std::memmove(tmp + i + 2 + add, tmp + i + 2, static_cast<size_t>(digits));
                for (int z = 0; z < add; ++z) tmp[i + 2 + z] = '0';
                n += add;
            }
            break;
        }
    }
    const int pad = width - n;
    if (flags & kLeft) {
        o.Text(tmp, static_cast<size_t>(n));
        // Infinity and NaN never take zero padding; they fall through to the space-padded case
        // below.
        o.Fill(' ', pad);
    } else if ((flags & kZero) && finite) {
        int start = 0;
        // The sign has to go out before the zeros: -3.14159 with "%08.2f" is "-3.14" in tmp, pad
        // is 3 and the result is "-0003.14".
        if (n > 0 && (tmp[0] == '-' || tmp[0] == '+' || tmp[0] == ' ')) o.Put(tmp[start++]);
        o.Fill('0', pad);
        o.Text(tmp + start, static_cast<size_t>(n - start));
    } else {
        o.Fill(' ', pad);
        o.Text(tmp, static_cast<size_t>(n));
    }
}

}  // namespace

// Consumes ap, so a caller that needs the arguments again must va_copy them first. Each pass of
// the loop leaves p on the last character of its item, and the loop's own ++p moves to the next
// one.
int KRLogFormatV(char* buf, size_t room, const char* fmt, va_list ap) {
    Out o{buf, room, 0};
    if (!fmt) fmt = "<NULL>";
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            // The whole run of plain text up to the next conversion at once.
            const char* q = p;
            while (q[1] && q[1] != '%') ++q;
            o.Text(p, static_cast<size_t>(q - p + 1));
            p = q;
            continue;
        }
        ++p;
        unsigned flags = 0;
        // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so in
        // "%08d" the width that follows is 8.
        for (;; ++p) {
            if (*p == '-')
                flags |= kLeft;
            else if (*p == '+')
                flags |= kPlus;
            else if (*p == ' ')
                flags |= kSpace;
            else if (*p == '#')
                flags |= kSpecial;
            else if (*p == '0')
                flags |= kZero;
            else
                break;
        }
        int width = -1;
        if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        } else if (*p == '*') {
            ++p;
            width = va_arg(ap, int);
            // A negative width from an argument means left alignment, so "%*d" with -6 acts like
            // "%-6d".
            if (width < 0) {
                width = -width;
                flags |= kLeft;
            }
        }
        int prec = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                prec = va_arg(ap, int);
            } else {
                // A point without digits means precision 0, not "not given".
                prec = 0;
                while (*p >= '0' && *p <= '9') prec = prec * 10 + (*p++ - '0');
            }
            // A negative precision from an argument counts as none, which brings back the default
            // of the conversion.
            if (prec < 0) prec = -1;
        }
        // Length: h, hh, l, ll, L, and z/j/t for sizes.
        char len = 0;
        // The length is folded into one character for the tests below: 'H' stands for hh and 'q'
        // for ll, the others for themselves.
        if (*p == 'h') {
            len = 'h';
            if (*++p == 'h') {
                len = 'H';
                ++p;
            }
        } else if (*p == 'l') {
            len = 'l';
            if (*++p == 'l') {
                len = 'q';
                ++p;
            }
        } else if (*p == 'L' || *p == 'z' || *p == 'j' || *p == 't') {
            len = *p++;
        }
        const char conv = *p;
        switch (conv) {
            case 'c': {
                const char c = static_cast<char>(va_arg(ap, int));
                Padded(o, &c, 1, width, flags);
                break;
            }
            case 's': {
                const char* s = va_arg(ap, const char*);
                if (!s) s = "<NULL>";
                // With a precision, strnlen looks at no more than that many bytes, so the text
                // need not be terminated within them. The cut applies to the null text too: "%.3s"
                // prints "<NU".
                const size_t n = prec >= 0 ? strnlen(s, static_cast<size_t>(prec)) : strlen(s);
                Padded(o, s, n, width, flags);
                break;
            }
            case 'p': {
                const void* ptr = va_arg(ap, const void*);
                // Without a width a pointer is zero-filled to its full size, 16 hex digits where
                // pointers have 8 bytes, and carries no 0x unless '#' is given.
                if (width < 0) {
                    width = static_cast<int>(2 * sizeof(void*));
                    flags |= kZero;
                }
                Number(o, reinterpret_cast<uintptr_t>(ptr), false, false, 16, width, prec, flags, false);
                break;
            }
            case 'n': {
                // The count stored is the length without clipping, so it can exceed the value this
                // function returns.
                if (len == 'l' || len == 'q' || len == 'z' || len == 'j' || len == 't')
                    *va_arg(ap, long*) = static_cast<long>(o.pos);
                else
                    *va_arg(ap, int*) = static_cast<int>(o.pos);
                break;
            }
            case 'a':
            case 'A': {
                const unsigned char* b = va_arg(ap, const unsigned char*);
                // The longest text is a MAC address with 17 characters; a dotted address takes at
                // most 15. No terminator is stored, as n carries the length.
                char t[24];
                int n = 0;
                if (!b) {
                    memcpy(t, "<NULL>", 6);
                    n = 6;
                } else if (len == 'l') {
                    const char* digits = conv == 'a' ? "0123456789abcdef" : "0123456789ABCDEF";
                    for (int i = 0; i < 6; ++i) {
                        if (i) t[n++] = ':';
                        t[n++] = digits[b[i] >> 4];
                        t[n++] = digits[b[i] & 15];
                    }
                } else {
                    // Bytes are printed in memory order, so the address must be in network order
                    // to read correctly. Leading zeros are left out, but 105 keeps its middle one
                    // because the tens digit is tested against the whole byte.
                    for (int i = 0; i < 4; ++i) {
                        if (i) t[n++] = '.';
                        if (b[i] >= 100) t[n++] = static_cast<char>('0' + b[i] / 100);
                        if (b[i] >= 10) t[n++] = static_cast<char>('0' + b[i] / 10 % 10);
                        t[n++] = static_cast<char>('0' + b[i] % 10);
                    }
                }
                Padded(o, t, static_cast<size_t>(n), width, flags);
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                const bool isSigned = conv == 'd' || conv == 'i';
                unsigned long long u;
                bool neg = false;
                // The type named in va_arg must match what the caller passed, or the later
                // arguments are read wrongly too. Short and char values arrive promoted to int and
                // are narrowed afterwards: "%hd" with 65535 prints -1, "%hhu" with 300 prints 44.
                if (isSigned) {
                    long long v;
                    if (len == 'l' || len == 't')
                        v = va_arg(ap, long);
                    else if (len == 'q' || len == 'j')
                        v = va_arg(ap, long long);
                    else if (len == 'z')
                        v = static_cast<long long>(va_arg(ap, size_t));
                    else if (len == 'h')
                        v = static_cast<short>(va_arg(ap, int));
                    else if (len == 'H')
                        v = static_cast<signed char>(va_arg(ap, int));
                    else
                        v = va_arg(ap, int);
                    neg = v < 0;
                    // Negating in unsigned arithmetic also works for the smallest long long, whose
                    // positive counterpart does not fit the signed type.
                    u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
                } else {
                    if (len == 'l' || len == 'z' || len == 't')
                        u = va_arg(ap, unsigned long);
                    else if (len == 'q' || len == 'j')
                        u = va_arg(ap, unsigned long long);
                    else if (len == 'h')
                        u = static_cast<unsigned short>(va_arg(ap, unsigned));
                    else if (len == 'H')
                        u = static_cast<unsigned char>(va_arg(ap, unsigned));
                    else
                        u = va_arg(ap, unsigned);
                }
                const unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
                Number(o, u, neg, isSigned, base, width, prec, flags, conv == 'X');
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G': {
                // A float argument arrives as a double by the usual promotion, so only L needs a
                // type of its own.
                const long double v = len == 'L' ? va_arg(ap, long double) : va_arg(ap, double);
                Float(o, v, len == 'L', conv, width, prec, flags);
                break;
            }
            case '%':
                o.Put('%');
                break;
            case 0:
                // The format ended inside a conversion, as in "50%". The percent sign is printed
                // and no argument is taken.
                o.Put('%');
                --p;  // the loop's ++p then sees the end
                break;
            default:
                // An unknown conversion is echoed without its flags, width or precision, so "%5y"
                // prints "%y". No argument is taken for the letter itself.
                o.Put('%');
                o.Put(conv);
                break;
        }
    }
    if (o.pos < room) buf[o.pos] = 0;
    // Unlike snprintf, this returns what was stored, not what was wanted. "abcdef" with room 4
    // stores "abcd" without a terminator and returns 4, so callers must go by the count when the
    // buffer is full.
    return static_cast<int>(o.pos < room ? o.pos : room);
}

int KRLogFormat(char* buf, size_t room, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = KRLogFormatV(buf, room, fmt, ap);
    va_end(ap);
    return n;
}
