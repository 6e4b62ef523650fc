// The sender's pure parts: the universe text conversion and the schedule.
#include <QtTest>

#include <optional>
#include <string>

#include "kvn_send_thread.h"
#include "str_to_int.h"

// Lets QVariant hold the optional, which the value column of universeText_data and the QFETCH in
// universeText rely on.
Q_DECLARE_METATYPE(std::optional<std::int32_t>)

class SenderUnitsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void universeText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::optional<std::int32_t>>("value");
        // The typed parameters turn each literal into exactly the type of its column. A bare
        // string literal streamed into a test row would be stored as a QString, which does not
        // match the QByteArray column.
        const auto row = [](const char* name, QByteArray text, std::optional<std::int32_t> value) {
            QTest::newRow(name) << text << value;
        };
        const std::nullopt_t error = std::nullopt;
        row("zero", "0", 0);
        row("plain", "300", 300);
        row("negative", "-1", -1);
        row("plus sign", "+42", 42);
        row("minus zero", "-0", 0);
        row("leading zero is not octal", "010", 10);
        row("many leading zeros", "0000000000000000000007", 7);
        row("leading spaces", "   7", 7);
        row("largest", "2147483647", 2147483647);
        row("smallest", "-2147483648", INT32_MIN);
        row("one above largest", "2147483648", error);
        row("one below smallest", "-2147483649", error);
        row("far too large", "99999999999999999999", error);
        row("dollar hex", "$1F", 31);
        row("x hex", "x1f", 31);
        row("X hex", "XfF", 255);
        row("0x hex", "0x10", 16);
        row("0X hex", "0X7fffffff", INT32_MAX);
        // Hexadecimal is read as a 32-bit pattern, so eight digits may set the sign bit: $80000000
        // gives INT32_MIN, while the same magnitude in decimal, 2147483648, is an error above.
        row("hex top bit is negative", "$80000000", INT32_MIN);
        row("hex all ones", "$FFFFFFFF", -1);
        row("hex leading zeros", "$000000000001", 1);
        row("hex over 32 bits", "$100000000", error);
        row("hex with sign", "-$1", error);
        row("hex plus sign", "+0x1", error);
        row("hex prefix alone", "$", error);
        row("0x alone", "0x", error);
        row("hex prefix twice", "0x0x1", error);
        row("decimal with hex digit", "1F", error);
        row("not a number", "abc", error);
        row("empty", "", error);
        row("only spaces", "   ", error);
        row("sign alone", "-", error);
        row("two signs", "--1", error);
        row("space after sign", "- 1", error);
        row("trailing space", "7 ", error);
        row("trailing letter", "7a", error);
        row("tab before", "\t7", error);
        row("newline before", "\n7", error);
        // The explicit length keeps the NUL in the text. Built from the pointer alone, the array
        // would stop before it and the row would hold a plain, valid "7".
        row("nul after", QByteArray("7\0", 2), error);
        row("non-ASCII digit", "\xd9\xa7", error);  // ARABIC-INDIC DIGIT SEVEN
    }
    void universeText()
    {
        QFETCH(QByteArray, text);
        QFETCH(std::optional<std::int32_t>, value);
        // The view takes its length from the array, not from a terminator, so the row with a NUL
        // reaches StrToInt whole.
        QCOMPARE(StrToInt(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))), value);
    }

    void schedule_data()
    {
        using std::chrono::milliseconds;
        // Both columns count from the due time: how late the pass runs, and where the next
        // deadline falls.
        QTest::addColumn<int>("lateMs");
        QTest::addColumn<int>("nextFromDueMs");
        QTest::newRow("on time keeps the 20 ms grid") << 0 << 20;
        QTest::newRow("a little late still keeps the grid") << 15 << 20;
        QTest::newRow("exactly one period late keeps the grid") << 20 << 20;
        // Due plus 20 ms would already be 25 ms in the past, so the step counts from now instead:
        // 45 + 20 = 65. At exactly 20 ms late, in the row above, both ways of counting do not
        // agree (20 against 40), and the grid wins.
        QTest::newRow("more than a period late restarts from now") << 45 << 65;
    }
    void schedule()
    {
        QFETCH(int, lateMs);
        QFETCH(int, nextFromDueMs);
        // The starting point is arbitrary, since only differences from it are compared.
        const TThread::Clock::time_point due{std::chrono::seconds(1000)};
        const auto now = due + std::chrono::milliseconds(lateMs);
        QCOMPARE(nextSendDeadline(due, now) - due, std::chrono::milliseconds(nextFromDueMs));
    }
};

QTEST_MAIN(SenderUnitsTest)
#include "test_sender_units.moc"
