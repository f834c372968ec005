// "write a sector" in the window reads its block first and asks before it
// overwrites anything but zeros or the test pattern; no leaves the block.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <QPlainTextEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringList>

#include "image_files.h"
#include "mmcbench/card.h"
#include "mmcbench/cli.h"
#include "mmcbench/form1.h"
#include "mmcbench/session.h"
#include "mmcbench/transport.h"

namespace {

using namespace mmc::test::image_names;

// The card's address counts bytes, the tests count blocks: 0xE20000 / 512 = 0x7100.
constexpr std::size_t kTarget = mmc::Card::kTestBlockAddress / mmc::kBlockSize; // block 0x7100
// 16,777,216 bytes, or 32,768 blocks of 512, so block 0x7100 (28,928) lies inside the card.
constexpr std::size_t kCardBytes = 16u << 20;

// Copies block n out of a card image. Nothing is checked: the image must reach at least to the end
// of that block.
Bytes block(const Bytes& card, std::size_t n)
{
    return Bytes(card.begin() + static_cast<std::ptrdiff_t>(n * mmc::kBlockSize),
                 card.begin() + static_cast<std::ptrdiff_t>((n + 1) * mmc::kBlockSize));
}

Bytes testPattern()
{
    const auto& p = mmc::Card::testBlock();
    return Bytes(p.begin(), p.end());
}

// A window on a simulated card kept in an image file. A test calls open, presses buttons, looks at
// the widgets and calls target last, since that closes the window. Questions pile up over the
// whole test, also across several calls of open.
struct WriteQuestion : ::testing::Test {
    void SetUp() override
    {
        // The process number keeps test processes that run side by side from sharing one image.
        image = fs::temp_directory_path() / ("mmc-write-question-" + std::to_string(::getpid()) + ".img");
    }
    void TearDown() override
    {
        // The form works on the transport, so it goes first, and the file goes when neither uses
        // it any more. Both may already be null after target().
        form.reset();
        transport.reset();
        fs::remove(image);
    }
    // A 16 MiB card whose block 0x7100 holds target; the window on it.
    void open(const Bytes& target, const std::string& options = "")
    {
        Bytes card(kCardBytes, 0);
        std::memcpy(card.data() + kTarget * mmc::kBlockSize, target.data(), target.size());
        // The image has to be complete before the transport opens it on the next line.
        mmc::test::writeFile(image, card);
        transport = mmc::openTransport("sim:" + image.string() + options, "");
        form = std::make_unique<TForm1>(*transport);
        form->quit = [] {};
        // Takes the place of the dialog: notes the question and returns answer as it stands at
        // that moment, so no box waits for a click.
        form->confirmWrite = [this](const QString& q) {
            questions << q;
            return answer;
        };
        form->show();
    }
    bool press(QPushButton* b)
    {
        // Made before the click, so it is connected when the operation starts. wait runs the event
        // loop, which the window needs to hear from its worker, and gives false after 30 seconds
        // without the signal.
        QSignalSpy finished(form.get(), &TForm1::operationFinished);
        b->click();
        return finished.wait(30000);
    }
    Bytes target()
    {
        form.reset(); // the image file is whole once the card is gone
        transport.reset();
        return block(mmc::test::readFile(image), kTarget);
    }

    fs::path image;
    std::unique_ptr<mmc::SpiTransport> transport;
    // Declared after transport, so that it is also destroyed before it.
    std::unique_ptr<TForm1> form;
    QStringList questions;
    bool answer = false;
};

Bytes fatBoot()
{
    Bytes b(mmc::kBlockSize, 0);
    const char start[] = "\xEB\x3C\x90mkfs.fat";
    // sizeof counts the closing zero of the string, which is left out: 11 bytes are copied, three
    // of jump code and the eight of "mkfs.fat".
    std::memcpy(b.data(), start, sizeof start - 1);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST_F(WriteQuestion, DataIsKeptWhenTheAnswerIsNo)
{
    open(fatBoot());
    ASSERT_TRUE(press(form->Button2));
    ASSERT_TRUE(press(form->Button15));
    // An assert, because the checks below index the first question.
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].startsWith("Block 0x7100 holds data. Overwrite it with the test pattern?"))
        << questions[0].toStdString();
    // The first 16 bytes in hex and then as text, a dot for each unprintable one: EB 3C 90 becomes
    // ".<.".
    EXPECT_TRUE(questions[0].endsWith("Its first bytes:\nEB 3C 90 6D 6B 66 73 2E 66 61 74 00 00 00 00 00\n.<.mkfs.fat....."))
        << questions[0].toStdString();
    // The address is shown as its four bytes, highest first: 00 E2 00 00 is 0xE20000. No read-back
    // line follows, as nothing was written.
    EXPECT_EQ(form->Memo1->toPlainText(), "write sector 00 E2 00 00\nNothing written: Block 0x7100 keeps what it holds");
    EXPECT_EQ(form->Edit1->text(), "Write cancelled: nothing written");
    EXPECT_EQ(target(), fatBoot());
}

TEST_F(WriteQuestion, YesWritesAndReadsBack)
{
    answer = true;
    open(fatBoot());
    ASSERT_TRUE(press(form->Button2));
    ASSERT_TRUE(press(form->Button15));
    EXPECT_EQ(questions.size(), 1);
    EXPECT_TRUE(form->Memo1->toPlainText().endsWith("read back: same")) << form->Memo1->toPlainText().toStdString();
    EXPECT_EQ(target(), testPattern());
}

TEST_F(WriteQuestion, ZerosOrThePatternAreWrittenWithoutAQuestion)
{
    for (const Bytes& before : {Bytes(mmc::kBlockSize, 0), testPattern()}) {
        // target() at the end of the first round closed the old window, so this one starts on a
        // fresh image under the same name.
        open(before);
        ASSERT_TRUE(press(form->Button2));
        ASSERT_TRUE(press(form->Button15));
        EXPECT_TRUE(questions.isEmpty()) << questions.join("|").toStdString();
        EXPECT_TRUE(form->Edit1->text().contains("Write success")) << form->Edit1->text().toStdString();
        EXPECT_EQ(target(), testPattern());
    }
}

TEST_F(WriteQuestion, ABlockThatCannotBeReadIsAskedAboutToo)
{
    // Not started: the card refuses the read, so what the block holds is unknown.
    open(fatBoot());
    // Button2 is left out on purpose here. The answer byte is not part of the text compared below,
    // which stops right before it.
    ASSERT_TRUE(press(form->Button15));
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].startsWith("Block 0x7100 could not be read first (command refused, answer "))
        << questions[0].toStdString();
    EXPECT_TRUE(questions[0].endsWith("Overwrite it with the test pattern?"));
    EXPECT_EQ(form->Edit1->text(), "Write cancelled: nothing written");
    EXPECT_EQ(target(), fatBoot());
}

TEST_F(WriteQuestion, PressWritesAtOnceAsScriptModeDoes)
{
    open(fatBoot());
    // answer is still false, so a question asked in spite of this would also keep the pattern off
    // the card.
    form->askBeforeWrite = false; // as --press sets it
    ASSERT_TRUE(press(form->Button2));
    ASSERT_TRUE(press(form->Button15));
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(target(), testPattern());
}

} // namespace
