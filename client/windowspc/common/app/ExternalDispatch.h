#pragma once
// `window.external` of the allowed pages: three methods whose script
// arguments (as they arrive, a JSON array) become plain values for the
// application object's operations. One object lives in the application
// (CKrWinApp::DoInitInstance); every browser view hands calls to it.

#include <QJsonArray>
#include <QJsonValue>
#include <string>
#include <vector>

class CExternalDispatch {
public:
    enum { DISPID_SENDTEXT = 1, DISPID_NOTIFY = 2, DISPID_COMMON = 3 };

    // The id of a method name (case-sensitive); -1 for any other name.
    static int GetIDOfName(const std::string& name);
    // Runs method `id` with the script's arguments and returns what the
    // script gets: a result text as a string, else true (false when a
    // "CB_Common" command is not a text). Unknown ids do nothing.
    QJsonValue Invoke(int id, const QJsonArray& args);
};

// The entry a "CB_Common" argument adds: a text as it is, an integral
// number (up to 2^53) as its decimal text, null as an empty entry; false
// (nothing added) for booleans, objects and non-integral numbers.
bool ExternalArgToText(const QJsonValue& v, std::string* out);
// "CB_SendTextMessage"'s number: the leading digits of a text (as atol
// reads them, clamped), the 32-bit integer of a number, else 0.
long ExternalArgToLong(const QJsonValue& v);
// A number truncated towards zero into 32 bits (0 when out of range or not
// a number).
int ExternalArgToInt(const QJsonValue& v);
