// The source identity kept across restarts (sACN's CID): made once, read
// back the same; a corrupt file, a directory or a planted link at its name
// replaced (a link never followed), never a crash; the state folder chosen
// from the service's, the user's or the home folder's variables.
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "scratch.h"
#include "stable_uuid.h"
#include "standard_outputs.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string contentOf(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An environment variable set (or unset, with nullptr) for one scope.
struct Variable {
    // The old value is copied before setenv runs, because the pointer getenv returned may no
    // longer be valid once the variable changes. The name is kept as a bare pointer and must
    // outlive the object; the callers pass literals.
    Variable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was not set before is unset again, not left as an empty string. This runs
    // also when a failed QCOMPARE returns early from the test.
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
        // The test creates neither of these two levels, so keptUuid has to make the folders
        // itself.
        const std::string folder = (scratch.path() / "state" / "dmx2kvn").string();
        const KeptUuid first = keptUuid(folder, "sacn-cid");
        QVERIFY(first.kept);
        QVERIFY(first.warning.empty());
        QCOMPARE(int(first.uuid[6] >> 4), 4);        // random
        // The mask keeps the top two bits, which must be 10. A ninth byte of 0x9a, for example,
        // gives 0x9a & 0xC0 = 0x80.
        QCOMPARE(int(first.uuid[8] & 0xC0), 0x80);   // RFC 4122 variant
        const fs::path file = fs::path(folder) / "sacn-cid";
        QCOMPARE(contentOf(file), uuidText(first.uuid) + "\n");
        struct stat s{};
        QCOMPARE(::stat(file.c_str(), &s), 0);
        // Anyone may read the file by its own mode, but the folder checked next is open to its
        // owner only.
        QCOMPARE(int(s.st_mode & 07777), 0644);
        QCOMPARE(::stat(folder.c_str(), &s), 0);
        QCOMPARE(int(s.st_mode & 07777), 0700);
        const KeptUuid again = keptUuid(folder, "sacn-cid");
        QVERIFY(again.uuid == first.uuid);
        QVERIFY(again.warning.empty());
        // The iterator must not already be at its end, so the folder holds something. The count
        // that follows then finds exactly one entry, which a forgotten temporary file would make
        // two.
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
        // The target of the "link" row. Its text is checked after the call, so writing through the
        // link instead of replacing it would show.
        std::ofstream(victim) << "precious";
        const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
        if (kind == "empty") write("");
        if (kind == "short") write("5c3a910e-7b42-4d1f-9a05\n");
        // The length and the dashes are right here; only the last two characters are not
        // hexadecimal.
        if (kind == "not hex") write("5c3a910e-7b42-4d1f-9a05-e1362877c4zz\n");
        // 3 + 33 = 36 bytes, as long as a well-formed identity, so the length alone cannot rule it
        // out. The explicit 3 keeps the leading NUL in the string.
        if (kind == "binary") write(std::string("\0\xff\x01", 3) + std::string(33, 'x'));
        // One mebibyte of a valid hexadecimal digit: the size and the absent dashes are what is
        // wrong with it.
        if (kind == "huge") write(std::string(1 << 20, 'a'));
        if (kind == "directory") fs::create_directory(file);
        if (kind == "link") fs::create_symlink(victim, file);
        // Opening this name for writing would create "nowhere" through the link, which is why the
        // test checks afterwards that no such file exists.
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
        // The name must now be a regular file of its own. Reading the content alone would not
        // tell, as contentOf follows links.
        QVERIFY(!fs::is_symlink(file));
        QCOMPARE(contentOf(file), uuidText(kept.uuid) + "\n");
        // A second call must read the replacement back, which shows that what was written is
        // itself accepted as an identity.
        QVERIFY(keptUuid(folder.string(), "sacn-cid").uuid == kept.uuid);
    }

    // A kept identity that cannot be read (its permissions) may be the one
    // receivers know: it is said, and left as it is; this run gets a fresh
    // one. Read as an unprivileged user (root reads any file): in a child
    // as nobody when the test runs as root, with the folder nobody's, so
    // that replacing the file would be allowed.
    void anUnreadableIdentityIsSaidAndLeftAsItIs()
    {
        scratch::Folder scratch("h-net-uuid");
        const fs::path folder = scratch.path() / "state";
        fs::create_directory(folder);
        const fs::path file = folder / "sacn-cid";
        // A well-formed identity, so nothing but the permissions stands between keptUuid and
        // accepting it.
        const std::string kept = "5c3a910e-7b42-4d1f-9a05-e1362877c4aa\n";
        std::ofstream(file) << kept;
        ::chmod(file.c_str(), 0000);
        std::string said;
        bool madeNew = false;
        if (::geteuid() == 0) {
            constexpr uid_t kNobody = 65534;
            ::chmod(scratch.path().c_str(), 0711);
            // Nobody owns the folder itself, and the 0711 just set on the scratch folder above it
            // lets that user pass through to reach it.
            QCOMPARE(::chown(folder.c_str(), kNobody, kNobody), 0);
            int pipe[2];
            QCOMPARE(::pipe(pipe), 0);
            // The privileges are dropped in a child because the change cannot be undone, and the
            // parent still needs root for the later steps. The child leaves through _exit, so it
            // runs no destructors or exit handlers on its copy of the test's state.
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(pipe[0]);
                // The group goes first: once the user is no longer root, the process may not
                // switch to a group it does not hold. Exit code 3 marks a failure here, 4 an
                // incomplete write below.
                if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) _exit(3);
                const KeptUuid k = keptUuid(folder.string(), "sacn-cid");
                const std::string out = uuidText(k.uuid) + "\n" + k.warning;
                _exit(::write(pipe[1], out.data(), out.size()) == ssize_t(out.size()) ? 0 : 4);
            }
            ::close(pipe[1]);
            std::string out;
            char buffer[512];
            // The loop ends when read returns 0, which happens only once every write end is
            // closed. That is why the parent closes its own copy just before; otherwise it would
            // wait forever.
            for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
            ::close(pipe[0]);
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child could not become nobody");
            // The child sends the identity, a newline, then the warning. Only the first newline
            // separates them, so a warning of several lines would stay whole.
            said = out.substr(out.find('\n') + 1);
            // The newline is put back because the kept text ends in one; without it the two would
            // differ even for the same identity.
            madeNew = out.substr(0, out.find('\n')) + "\n" != kept;
        } else {
            const KeptUuid k = keptUuid(folder.string(), "sacn-cid");
            said = k.warning;
            madeNew = uuidText(k.uuid) + "\n" != kept;
        }
        QVERIFY2(said.find("cannot read " + file.string()) != std::string::npos, said.c_str());
        // The warning must give the system's reason as well as the file's name. Both ways of
        // running the test, as root or not, end in the same checks.
        QVERIFY2(said.find(std::strerror(EACCES)) != std::string::npos, said.c_str());
        QVERIFY(madeNew);
        ::chmod(file.c_str(), 0600);
        // The mode was just set back to 0600 so that an ordinary user can read the file here;
        // unreadable, it would come back as an empty string.
        QCOMPARE(contentOf(file), kept);  // never replaced
        QCOMPARE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }

    // How a bridge is known, for the identity it keeps: the service's
    // instance, else its selection and sACN universe.
    void theFileABridgeKeepsItsIdentityIn_data()
    {
        // QString columns cannot hold "no value", so "-" stands for it and is turned into nullopt
        // in the test.
        QTest::addColumn<QString>("instance");  // "-": none
        QTest::addColumn<bool>("instanceFolder");
        QTest::addColumn<QString>("selector");  // "-": the default rule
        QTest::addColumn<int>("universe");
        QTest::addColumn<QString>("file");
        const auto row = [](const char* name, const char* i, bool f, const char* s, int u, const char* file) {
            QTest::newRow(name) << QString(i) << f << QString(s) << u << QString(file);
        };
        // With a folder of its own the instance needs no mark in the file name. In the next row
        // the folder may be shared, so the name carries the instance. The selector and the
        // universe play no part in either.
        row("service, its own folder", "stage-left", true, "serial:AB12", 1, "sacn-cid");
        row("service name set by hand", "stage-left", false, "serial:AB12", 1, "sacn-cid@stage-left");
        row("the default rule", "-", false, "-", 7, "sacn-cid-default-universe-7");
        row("a serial number", "-", false, "serial:AB12", 7, "sacn-cid-serial:AB12-universe-7");
        row("another universe", "-", false, "serial:AB12", 8, "sacn-cid-serial:AB12-universe-8");
        row("a path", "-", false, "path:1-1.4", 1, "sacn-cid-path:1-1.4-universe-1");
        // Each slash becomes an underscore, and because the text was changed a suffix is added.
        // The look-alike in the next row already has underscores, is left unchanged and gets no
        // suffix, so the two cannot share a file.
        row("a device node", "-", false, "tty:/dev/ttyACM0", 1, "sacn-cid-tty:_dev_ttyACM0-af092ecf-universe-1");
        row("its look-alike", "-", false, "tty:_dev_ttyACM0", 1, "sacn-cid-tty:_dev_ttyACM0-universe-1");
        row("a description with spaces", "-", false, "DMX USB PRO", 2, "sacn-cid-DMX_USB_PRO-31c4c92b-universe-2");
        // A leading dot and every slash are replaced while later dots stay, so "../../etc" becomes
        // "_._.._etc" and names a file inside the folder. The lone dot in the next row becomes "_"
        // in the same way.
        row("climbing out", "../../etc", false, "-", 1, "sacn-cid@_._.._etc-cb7d5d3f");
        row("an instance of a dot", ".", false, "-", 1, "sacn-cid@_-2b0c98f1");
    }

    void theFileABridgeKeepsItsIdentityIn()
    {
        QFETCH(QString, instance);
        QFETCH(bool, instanceFolder);
        QFETCH(QString, selector);
        QFETCH(int, universe);
        QFETCH(QString, file);
        const auto given = [](const QString& t) { return t == "-" ? std::nullopt : std::optional(t.toStdString()); };
        QCOMPARE(QString::fromStdString(cidFileName(given(instance), instanceFolder, given(selector), universe)), file);
    }

    // Two bridges of one user (the window and a headless bridge, two
    // headless bridges) are two sources; each keeps its own across restarts.
    void eachBridgeKeepsAnIdentityOfItsOwn()
    {
        scratch::Folder scratch("h-net-uuid");
        ::setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
        ::unsetenv("STATE_DIRECTORY");
        ::unsetenv("DMX2KVN_INSTANCE");
        // STATE_DIRECTORY was cleared above because stateFolder prefers it to XDG_STATE_HOME,
        // which points at the scratch folder here.
        const sacn::Cid window = bridgeCid(std::nullopt, 1);
        const sacn::Cid headless = bridgeCid(std::string("serial:AB12"), 1);
        const sacn::Cid other = bridgeCid(std::string("serial:CD34"), 1);
        ::setenv("DMX2KVN_INSTANCE", "stage-left", 1);
        // The same selector and universe as the headless bridge, so the instance name alone must
        // make the difference.
        const sacn::Cid service = bridgeCid(std::string("serial:AB12"), 1);
        ::unsetenv("DMX2KVN_INSTANCE");
        // The set drops duplicates, so a size of four means that no two bridges share an identity.
        const std::set<sacn::Cid> all{window, headless, other, service};
        QCOMPARE(all.size(), std::size_t{4});
        QVERIFY(bridgeCid(std::nullopt, 1) == window);
        QVERIFY(bridgeCid(std::string("serial:AB12"), 1) == headless);
        ::setenv("DMX2KVN_INSTANCE", "stage-left", 1);
        QVERIFY(bridgeCid(std::string("serial:CD34"), 9) == service);  // the instance, whatever it reads
        ::unsetenv("DMX2KVN_INSTANCE");
        ::unsetenv("XDG_STATE_HOME");
    }

    void textForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("good");
        QTest::newRow("lower case") << "5c3a910e-7b42-4d1f-9a05-e1362877c40b" << true;
        QTest::newRow("upper case") << "5C3A910E-7B42-4D1F-9A05-E1362877C40B" << true;
        QTest::newRow("no dashes") << "5c3a910e7b424d1f9a05e1362877c40b" << false;
        // This row and the one with braces are both 36 characters long, like a good one, so only a
        // check of each position rejects them.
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
        // uuidText writes lower case whatever was read, so the upper-case row comes back lowered.
        if (good) QCOMPARE(QString::fromStdString(uuidText(*uuid)), text.toLower());
    }

    void stateFolderFromTheEnvironment()
    {
        {
            // The variable may list several folders separated by colons; the first is taken as it
            // stands, with no "dmx2kvn" added. XDG_STATE_HOME is set too, to show which of them
            // wins.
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
            // With none of the three variables set there is no folder at all, and the result is an
            // empty optional, not a guessed path.
            QCOMPARE(stateFolder(), std::optional<std::string>());
        }
    }
};

// Nothing here needs a window, so the test runs without a display.
QTEST_GUILESS_MAIN(StableUuidTest)
#include "test_stable_uuid.moc"
