/*
 * Maps the script methods of a web page to calls on the application object. GetIDOfName gives the
 * id that Invoke then switches on, and the ExternalArg functions turn loosely typed JSON values
 * into texts and integers. Missing or unsuitable arguments mostly become empty texts or zeros, so
 * a page's mistake rarely fails the call.
 */
#include "ExternalDispatch.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KRLog.h"
#include "KrWinApp.h"

namespace {

// Above this a double no longer holds every integer: 2^53 + 1 is already rounded to 2^53.
constexpr double kMaxExact = 9007199254740992.0;  // 2^53

std::string ArgText(const QJsonArray& args, int i) {
    if (i >= args.size() || !args.at(i).isString()) return std::string();
    return args.at(i).toString().toStdString();
}

}  // namespace

int CExternalDispatch::GetIDOfName(const std::string& name) {
    if (name == "CB_SendTextMessage") return DISPID_SENDTEXT;
    if (name == "CB_Notify") return DISPID_NOTIFY;
    if (name == "CB_Common") return DISPID_COMMON;
    return -1;
}

bool ExternalArgToText(const QJsonValue& v, std::string* out) {
    if (v.isString()) {
        *out = v.toString().toStdString();
        return true;
    }
    if (v.isNull()) {
        out->clear();
        return true;
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Only whole numbers pass: 3.0 gives "3" and 3.5 is refused. The limit also keeps the cast
        // to long long in range.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxExact) return false;
        *out = std::to_string(static_cast<long long>(d));
        return true;
    }
    return false;
}

int ExternalArgToInt(const QJsonValue& v) {
    if (!v.isDouble()) return 0;
    const double d = std::trunc(v.toDouble());
    // The range is tested before the cast to int64_t, which is undefined for values that do not
    // fit. 1e17 gives 0, while 4294967297 passes and wraps to 1 below.
    if (!std::isfinite(d) || std::fabs(d) > kMaxExact) return 0;
    // Wraps into 32 bits like an integer conversion of the number would.
    return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(d))));
}

long ExternalArgToLong(const QJsonValue& v) {
    if (v.isString()) return std::strtol(v.toString().toStdString().c_str(), nullptr, 10);
    return ExternalArgToInt(v);
}

QJsonValue CExternalDispatch::Invoke(int id, const QJsonArray& args) {
    // May be null when no application object exists; the calls are then skipped but the script
    // still gets its answer.
    CKrWinApp* app = g_pKrApp;
    switch (id) {
        case DISPID_SENDTEXT:
            if (app)
                app->SendTextMessage(ArgText(args, 0), args.size() > 1 ? ExternalArgToLong(args.at(1)) : 0);
            return true;
        case DISPID_NOTIFY:
            if (app)
                app->JsNotify(args.size() > 0 ? ExternalArgToInt(args.at(0)) : 0,
                              args.size() > 1 ? ExternalArgToInt(args.at(1)) : 0);
            return true;
        case DISPID_COMMON: {
            if (args.isEmpty()) return true;
            if (!args.at(0).isString()) {
                KRLOG("CExternalDispatch", 1, "CB_Common: command is not a text\n");
                return false;
            }
            const std::string command = args.at(0).toString().toStdString();
            std::vector<std::string> params;
            for (int i = 1; i < args.size(); ++i) {
                std::string text;
                // An argument that has no text form is left out and the later ones move up: after
                // the command, true and "x" give the single entry "x". Null keeps its place as an
                // empty entry.
                if (ExternalArgToText(args.at(i), &text)) params.push_back(std::move(text));
            }
            std::string result;
            if (app) app->JsCommonCall(command, params, result);
            // An empty result is reported as true, so a script cannot tell an empty text from a
            // command that returned nothing.
            if (!result.empty()) return QString::fromStdString(result);
            return true;
        }
        default:
            return true;
    }
}
