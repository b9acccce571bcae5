// Test service for the sandbox's session bus: owns the bus name given as its
// argument, exports "/" with ping() answering "pong", and records the
// environment it was started with in /tmp/<name>.env.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char **environ;

class Probe : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vomiraserver.SandboxProbe")
public slots:
    QString ping() { return QStringLiteral("pong"); }
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BUS_NAME\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    if (FILE *f = std::fopen(("/tmp/" + name + ".env").c_str(), "w")) {
        for (char **e = environ; *e; ++e) std::fprintf(f, "%s\n", *e);
        std::fclose(f);
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    Probe probe;
    if (!bus.registerObject("/", &probe, QDBusConnection::ExportAllSlots)) return 1;
    if (!bus.registerService(QString::fromStdString(name))) return 1;
    return app.exec();
}

#include "probe_service.moc"
