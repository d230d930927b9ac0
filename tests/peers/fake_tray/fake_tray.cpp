// fake_tray: the desktop's side of a notification-area icon on the session
// bus (DBUS_SESSION_BUS_ADDRESS). It answers as org.kde.StatusNotifierWatcher
// (a host is registered; items that register are recorded) and as
// org.freedesktop.Notifications (each notification's summary and body are
// recorded). The test drives it through org.tavren.FakeTray at /Control:
//   Records() -> as      every record so far, in order:
//                        "item\tSERVICE", "notify\tSUMMARY\tBODY"
//   Activate()           activates the last registered item (a left click)
//   ToolTip() -> s       the last item's tool-tip title (a balloon's title
//                        while the item asks for attention)
//   Menu() -> as         the last item's menu: "LABEL" at the top level,
//                        "LABEL/LABEL" for entries of a sub-menu
//   Click(s PATH)        clicks the menu entry "LABEL/LABEL"
// Calls into the item never block the control call that asked for them.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <cstdio>

namespace {

QStringList g_records;
QString g_item;  // "service" or "service/path"

struct MenuEntry {
    int id = 0;
    QString label;
    QList<MenuEntry> children;
};

MenuEntry ParseLayout(const QDBusArgument& a) {
    MenuEntry e;
    QVariantMap props;
    a.beginStructure();
    a >> e.id >> props;
    e.label = props.value(QStringLiteral("label")).toString().remove(QLatin1Char('&'));
    a.beginArray();
    while (!a.atEnd()) {
        QDBusVariant v;
        a >> v;
        e.children.push_back(ParseLayout(v.variant().value<QDBusArgument>()));
    }
    a.endArray();
    a.endStructure();
    return e;
}

void Flatten(const MenuEntry& e, const QString& prefix, QStringList* out, QMap<QString, int>* ids) {
    for (const MenuEntry& c : e.children) {
        if (c.label.isEmpty()) continue;
        const QString path = prefix.isEmpty() ? c.label : prefix + QLatin1Char('/') + c.label;
        out->push_back(path);
        ids->insert(path, c.id);
        Flatten(c, path, out, ids);
    }
}

QString ItemService() { return g_item.section(QLatin1Char('/'), 0, 0); }
QString ItemPath() {
    const int slash = g_item.indexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral("/StatusNotifierItem") : g_item.mid(slash);
}

// The menu's layout, read from the item; null reply on failure.
bool ReadMenu(QStringList* paths, QMap<QString, int>* ids, QString* menuPath) {
    QDBusInterface item(ItemService(), ItemPath(), QStringLiteral("org.kde.StatusNotifierItem"));
    const QVariant menu = item.property("Menu");
    *menuPath = menu.value<QDBusObjectPath>().path();
    if (menuPath->isEmpty()) *menuPath = QStringLiteral("/MenuBar");
    QDBusInterface m(ItemService(), *menuPath, QStringLiteral("com.canonical.dbusmenu"));
    QDBusMessage r = m.call(QStringLiteral("GetLayout"), 0, -1, QStringList());
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().size() < 2) return false;
    const MenuEntry root = ParseLayout(r.arguments().at(1).value<QDBusArgument>());
    Flatten(root, QString(), paths, ids);
    return true;
}

}  // namespace

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return g_item.isEmpty() ? QStringList() : QStringList{g_item}; }
public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& msg) {
        // A path alone names an item of the caller.
        g_item = service.startsWith(QLatin1Char('/')) ? msg.service() + service : service;
        g_records << QStringLiteral("item\t") + g_item;
    }
    void RegisterStatusNotifierHost(const QString&) {}
};

class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
                const QVariantMap&, int) {
        g_records << QStringLiteral("notify\t") + summary + QLatin1Char('\t') + body;
        return static_cast<uint>(g_records.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
        vendor = QStringLiteral("tavren-tests");
        version = QStringLiteral("1");
        protocolVersion = QStringLiteral("1.2");
        return QStringLiteral("fake_tray");
    }
    void CloseNotification(uint) {}
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tavren.FakeTray")
public slots:
    QStringList Records() { return g_records; }
    void Activate() {
        if (g_item.isEmpty()) return;
        QDBusMessage m = QDBusMessage::createMethodCall(ItemService(), ItemPath(),
                                                        QStringLiteral("org.kde.StatusNotifierItem"),
                                                        QStringLiteral("Activate"));
        m << 0 << 0;
        QDBusConnection::sessionBus().asyncCall(m);
    }
    QString ToolTip() {
        QDBusMessage m = QDBusMessage::createMethodCall(ItemService(), ItemPath(),
                                                        QStringLiteral("org.freedesktop.DBus.Properties"),
                                                        QStringLiteral("Get"));
        m << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
        QDBusMessage r = QDBusConnection::sessionBus().call(m);
        if (r.arguments().isEmpty()) return QString();
        // (s icon name, a(iiay) pixmaps, s title, s text)
        const QDBusArgument a = r.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
        QString icon, title, text;
        a.beginStructure();
        a >> icon;
        a.beginArray();
        while (!a.atEnd()) {
            int w = 0, h = 0;
            QByteArray bytes;
            a.beginStructure();
            a >> w >> h >> bytes;
            a.endStructure();
        }
        a.endArray();
        a >> title >> text;
        a.endStructure();
        return title;
    }
    QStringList Menu() {
        QStringList paths;
        QMap<QString, int> ids;
        QString menuPath;
        ReadMenu(&paths, &ids, &menuPath);
        return paths;
    }
    bool Click(const QString& path) {
        QStringList paths;
        QMap<QString, int> ids;
        QString menuPath;
        if (!ReadMenu(&paths, &ids, &menuPath) || !ids.contains(path)) return false;
        QDBusMessage m = QDBusMessage::createMethodCall(ItemService(), menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                        QStringLiteral("Event"));
        m << ids.value(path) << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0)))
          << static_cast<uint>(0);
        QDBusConnection::sessionBus().asyncCall(m);
        return true;
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake_tray: no session bus\n");
        return 2;
    }
    Watcher watcher;
    Notifications notifications;
    Control control;
    const auto all = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties;
    bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, all);
    bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications, all);
    bus.registerObject(QStringLiteral("/Control"), &control, all);
    // The control name last: once it is there, the others are too.
    if (!bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications")) ||
        !bus.registerService(QStringLiteral("org.tavren.FakeTray"))) {
        std::fprintf(stderr, "fake_tray: bus names taken\n");
        return 2;
    }
    return app.exec();
}

#include "fake_tray.moc"
