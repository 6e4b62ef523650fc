#include "program_run.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

#include "form.h"
#include "quit_on_signal.h"
#include "web_view.h"

namespace {

const QString kApplicationTitle = QStringLiteral("ORBILUX Test App");

// Asked from a terminal to end: the same close as the window's close box,
// then the event loop ends even if a message box is still open.
void closeFromTerminal(TForm1& window)
{
    window.close();
    QCoreApplication::exit(0);
}

}  // namespace

int runProgram(const std::function<void()>& setUp, BridgeOptions options)
{
    try {
        QApplication::setApplicationName(kApplicationTitle);
        setUp();
        TForm1 window(std::move(options));
        Form1 = &window;
        std::unique_ptr<WebView> webView;
        if (const auto& web = window.bridge().options().web;
            web && !(webView = WebView::start([&window] { return window.webSource.snapshot(); }, *web)))
            return 2;
        QuitOnSignal quit([&window](int) { closeFromTerminal(window); });
        window.show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, kApplicationTitle, QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
