// The source identity kept across restarts (sACN's CID): made once, read
// back the same; a corrupt file, a directory or a planted link at its name
// replaced (a link never followed), never a crash; the state folder chosen
// from the service's, the user's or the home folder's variables.
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scratch.h"
#include "stable_uuid.h"

namespace fs = std::filesystem;

namespace {

std::string contentOf(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An environment variable set (or unset, with nullptr) for one scope.
struct Variable {
    Variable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~Variable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

class StableUuidTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void madeOnceThenTheSame()
    {
        scratch::Folder scratch("h-net-uuid");
        const std::string folder = (scratch.path() / "state" / "dmx2kvn").string();
        const KeptUuid first = keptUuid(folder, "sacn-cid");
        QVERIFY(first.kept);
        QVERIFY(first.warning.empty());
        QCOMPARE(int(first.uuid[6] >> 4), 4);        // random
        QCOMPARE(int(first.uuid[8] & 0xC0), 0x80);   // RFC 4122 variant
        const fs::path file = fs::path(folder) / "sacn-cid";
        QCOMPARE(contentOf(file), uuidText(first.uuid) + "\n");
        struct stat s{};
        QCOMPARE(::stat(file.c_str(), &s), 0);
        QCOMPARE(int(s.st_mode & 07777), 0644);
        QCOMPARE(::stat(folder.c_str(), &s), 0);
        QCOMPARE(int(s.st_mode & 07777), 0700);
        const KeptUuid again = keptUuid(folder, "sacn-cid");
        QVERIFY(again.uuid == first.uuid);
        QVERIFY(again.warning.empty());
        QCOMPARE(fs::directory_iterator(folder) == fs::directory_iterator(), false);
        QCOMPARE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no leftovers
    }

    void whatIsNotAnIdentityIsReplaced_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* k : {"empty", "short", "not hex", "binary", "huge", "directory", "link", "dangling link"})
            QTest::newRow(k) << QString(k);
    }

    void whatIsNotAnIdentityIsReplaced()
    {
        QFETCH(QString, kind);
        scratch::Folder scratch("h-net-uuid");
        const fs::path folder = scratch.path();
        const fs::path file = folder / "sacn-cid";
        const fs::path victim = folder / "victim";
        std::ofstream(victim) << "precious";
        const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
        if (kind == "empty") write("");
        if (kind == "short") write("5c3a910e-7b42-4d1f-9a05\n");
        if (kind == "not hex") write("5c3a910e-7b42-4d1f-9a05-e1362877c4zz\n");
        if (kind == "binary") write(std::string("\0\xff\x01", 3) + std::string(33, 'x'));
        if (kind == "huge") write(std::string(1 << 20, 'a'));
        if (kind == "directory") fs::create_directory(file);
        if (kind == "link") fs::create_symlink(victim, file);
        if (kind == "dangling link") fs::create_symlink(folder / "nowhere", file);

        const KeptUuid kept = keptUuid(folder.string(), "sacn-cid");
        QCOMPARE(contentOf(victim), std::string("precious"));
        QVERIFY(!fs::exists(folder / "nowhere"));
        if (kind == "directory") {
            // Cannot be renamed over: this run's identity only, and said.
            QVERIFY(!kept.kept);
            QVERIFY(!kept.warning.empty());
            return;
        }
        QVERIFY(kept.kept);
        QVERIFY2(!kept.warning.empty(), "a replaced identity is said");
        QVERIFY(!fs::is_symlink(file));
        QCOMPARE(contentOf(file), uuidText(kept.uuid) + "\n");
        QVERIFY(keptUuid(folder.string(), "sacn-cid").uuid == kept.uuid);
    }

    void textForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("good");
        QTest::newRow("lower case") << "5c3a910e-7b42-4d1f-9a05-e1362877c40b" << true;
        QTest::newRow("upper case") << "5C3A910E-7B42-4D1F-9A05-E1362877C40B" << true;
        QTest::newRow("no dashes") << "5c3a910e7b424d1f9a05e1362877c40b" << false;
        QTest::newRow("dash misplaced") << "5c3a910-e7b42-4d1f-9a05-e1362877c40b" << false;
        QTest::newRow("one more") << "5c3a910e-7b42-4d1f-9a05-e1362877c40b0" << false;
        QTest::newRow("braces") << "{5c3a910e-7b42-4d1f-9a05-e1362877c4}" << false;
    }

    void textForm()
    {
        QFETCH(QString, text);
        QFETCH(bool, good);
        const auto uuid = parseUuid(text.toStdString());
        QCOMPARE(uuid.has_value(), good);
        if (good) QCOMPARE(QString::fromStdString(uuidText(*uuid)), text.toLower());
    }

    void stateFolderFromTheEnvironment()
    {
        {
            Variable service("STATE_DIRECTORY", "/var/lib/dmx2kvn:/var/lib/other");
            Variable xdg("XDG_STATE_HOME", "/home/u/.state");
            QCOMPARE(stateFolder(), std::optional<std::string>("/var/lib/dmx2kvn"));
        }
        {
            Variable service("STATE_DIRECTORY", nullptr);
            Variable xdg("XDG_STATE_HOME", "/home/u/.state");
            QCOMPARE(stateFolder(), std::optional<std::string>("/home/u/.state/dmx2kvn"));
        }
        {
            Variable service("STATE_DIRECTORY", nullptr);
            Variable xdg("XDG_STATE_HOME", "relative");  // not absolute: ignored, as XDG says
            Variable home("HOME", "/home/u");
            QCOMPARE(stateFolder(), std::optional<std::string>("/home/u/.local/state/dmx2kvn"));
        }
        {
            Variable service("STATE_DIRECTORY", nullptr);
            Variable xdg("XDG_STATE_HOME", nullptr);
            Variable home("HOME", nullptr);
            QCOMPARE(stateFolder(), std::optional<std::string>());
        }
    }
};

QTEST_GUILESS_MAIN(StableUuidTest)
#include "test_stable_uuid.moc"
