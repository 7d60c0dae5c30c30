/*
 * Checks a newly created console window against a table of its expected controls, then drives the
 * port spinner through keys, clicks, wheel turns and direct steps. The fixture builds the window
 * before each test body, so no test depends on what another left behind. The table feeds the
 * checks of geometry, accessible names and tab order, so a control that moves or changes its
 * caption is updated there once. Spinner tests write a port into txtPorta, act on UpDown1 or on
 * the edit, and read the result back from the edit. The parameterised spinner cases reuse the same
 * fixture.
 */
#include "ConsoleTest.h"
#include "PortSpinner.h"

#include <QAccessible>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>

#include <functional>
#include <utility>

namespace {

// What one control must look like right after the window is created. Rows find their control by
// object name, and a parent is named the same way.
struct ControlRow
{
    const char *name;
    // Compared with the meta-object's class name, so it must be the exact class: a QWidget that
    // merely derives from the named one under its own Q_OBJECT name would not match.
    const char *kind;
    const char *parent;
    // Relative to the parent, as QWidget::geometry reports it: cmdInicializa at (9, 24) in
    // GroupBox5, itself at (0, 2), stands at (9, 26) in the window.
    QRect geometry;
    // Counts within the parent only, so the same number recurs in different groups: cboRes and
    // cmdInicializa are both 0.
    int tab; // -1: not a tab stop
    // Read as UTF-8, since captions carry accents. Object names are read as Latin-1 and have to
    // stay plain ASCII.
    const char *text;
    const char *toolTip;
    bool enabled;
};

// The order of the rows doesn't matter, because the tab test sorts them. A group box needs its own
// row: its tab number places all the controls inside it.
const ControlRow Layout[] = {
    {"memStatus", "QPlainTextEdit", "Form1", {0, 357, 453, 134}, 0, "", "", true},
    {"GroupBox1", "QGroupBox", "Form1", {0, 105, 450, 250}, 1, "Usuários em Conferência", "", true},
    {"GroupBox5", "QGroupBox", "Form1", {0, 2, 277, 103}, 2, "Parâmetros de Inicialização", "", true},
    {"GroupBox2", "QGroupBox", "Form1", {276, 2, 173, 103}, 3, "", "", true},
    {"cmdInicializa",
     "QPushButton",
     "GroupBox5",
     {9, 24, 117, 25},
     0,
     "Inicializa Tarvik",
     "Inicializa a Tarvik",
     true},
    {"cmdFinaliza", "QPushButton", "GroupBox5", {125, 24, 118, 25}, 1, "Finaliza Tarvik", "Finaliza a Tarvik", false},
    {"Label3", "QLabel", "GroupBox5", {6, 57, 211, 13}, -1, "Caminho do arquivo de configuração", "", true},
    {"txtFirmware", "QLineEdit", "GroupBox5", {5, 73, 268, 21}, 2, "c:\\Arquivos de programas\\Tarvik4", "", true},
    {"Image1", "QLabel", "GroupBox2", {7, 8, 156, 79}, -1, "", "", true},
    {"cmdCriaConf", "QPushButton", "GroupBox1", {5, 21, 216, 31}, 10, "Cria Recurso (sala) de Conferência", "", true},
    {"cmdDeleteConf",
     "QPushButton",
     "GroupBox1",
     {222, 21, 216, 31},
     11,
     "Exclui Recurso (sala) de Conferência",
     "",
     true},
    {"Label1", "QLabel", "GroupBox1", {8, 72, 132, 13}, -1, "Selecione um Recurso:", "", true},
    {"cboRes", "QComboBox", "GroupBox1", {143, 68, 119, 21}, 0, "", "", true},
    {"Label2", "QLabel", "GroupBox1", {8, 112, 35, 13}, -1, "Porta:", "", true},
    {"txtPorta", "QLineEdit", "GroupBox1", {8, 127, 38, 21}, 1, "1", "", true},
    {"UpDown1", "PortSpinner", "GroupBox1", {46, 127, 15, 21}, 7, "", "", true},
    {"cmdInserir", "QPushButton", "GroupBox1", {64, 125, 73, 25}, 2, "&Inserir >>", "", true},
    {"lblLista", "QLabel", "GroupBox1", {142, 109, 26, 13}, -1, "Lista", "", true},
    {"lstPortas", "QListWidget", "GroupBox1", {141, 125, 58, 97}, 3, "", "", true},
    {"Hab", "QLabel", "GroupBox1", {213, 109, 22, 13}, -1, "Hab", "", true},
    {"lstHabilitadas", "QListWidget", "GroupBox1", {199, 125, 60, 97}, 8, "", "", true},
    {"cmdRemover", "QPushButton", "GroupBox1", {141, 223, 122, 22}, 4, "Remove Porta", "", true},
    {"cmdHab", "QPushButton", "GroupBox1", {264, 125, 100, 25}, 5, "Habilita Porta", "", true},
    {"cmdDesab", "QPushButton", "GroupBox1", {264, 149, 100, 25}, 6, "Desabilita Porta", "", true},
    {"cmdLeiaMe",
     "QPushButton",
     "GroupBox1",
     {338, 194, 108, 25},
     12,
     "Leia Me",
     "Descrição e Procedimentos do Exemplo",
     true},
    {"cmdLimpaLog", "QPushButton", "GroupBox1", {339, 221, 108, 25}, 9, "Limpa Log", "Limpa Log de Status", true},
};

// Gives the text a control shows, whatever its class calls it: a button's text, a group's title, a
// combo's current entry. Kinds without a branch, such as the lists, yield an empty string, which
// equals the "" in their rows.
QString textOf(const QWidget *widget)
{
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        return button->text();
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        return label->text();
    if (const auto *edit = qobject_cast<const QLineEdit *>(widget))
        return edit->text();
    if (const auto *group = qobject_cast<const QGroupBox *>(widget))
        return group->title();
    // A log with lines in it yields a fixed marker instead of its contents, so callers can tell
    // filled from empty without depending on the messages.
    if (const auto *log = qobject_cast<const QPlainTextEdit *>(widget))
        return log->toPlainText().isEmpty() ? QString() : QStringLiteral("<log>");
    if (const auto *combo = qobject_cast<const QComboBox *>(widget))
        return combo->currentText();
    return {};
}

class WindowLayoutTest : public ConsoleTest
{
protected:
    // The base fixture is set up first, and only then is the window created; test bodies can
    // therefore use form straight away.
    void SetUp() override
    {
        ConsoleTest::SetUp();
        createForm();
    }

    // Searches the whole tree below the window, so controls inside group boxes are found too.
    // Gives null when no control has that name.
    QWidget *control(const char *name) const { return form->findChild<QWidget *>(QLatin1String(name)); }

    // The tab stops in the order Tab visits them, starting at the first one.
    QStringList tabChain() const
    {
        QStringList names;
        QWidget *widget = form->memStatus;
        // Qt's focus chain is a ring through all the window's widgets, so the walk ends on coming
        // back to memStatus. The test has to follow the body, since the walk also starts there.
        do {
            const bool listed = std::any_of(std::begin(Layout), std::end(Layout), [widget](const ControlRow &row) {
                return widget->objectName() == QLatin1String(row.name);
            });
            // The ring also holds labels, group boxes and Qt's inner widgets; only listed ones
            // that accept Tab count. Focus policy doesn't depend on the enabled state, so the
            // disabled cmdFinaliza is still collected.
            if (listed && (widget->focusPolicy() & Qt::TabFocus))
                names.append(widget->objectName());
            widget = widget->nextInFocusChain();
        } while (widget != form->memStatus);
        return names;
    }
};

TEST_F(WindowLayoutTest, EveryControlHasItsKindParentGeometryTextToolTipAndState)
{
    for (const ControlRow &row : Layout) {
        SCOPED_TRACE(row.name);
        const QWidget *widget = control(row.name);
        // Stops the whole test at a missing control, as the checks below dereference the pointer.
        // The others are EXPECTs, so one run reports every difference in the rows it reaches.
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), row.kind);
        EXPECT_EQ(widget->parentWidget()->objectName(), QLatin1String(row.parent));
        EXPECT_EQ(widget->geometry(), row.geometry);
        // The log's text isn't compared: with lines in it, textOf would return its marker and
        // never the row's empty string.
        if (qstrcmp(row.name, "memStatus") != 0) {
            EXPECT_EQ(textOf(widget), QString::fromUtf8(row.text));
        }
        EXPECT_EQ(widget->toolTip(), QString::fromUtf8(row.toolTip));
        EXPECT_EQ(widget->isEnabled(), row.enabled);
    }
}

// The label a sighted operator reads beside each control that shows no text of its own.
const std::pair<const char *, const char *> NamedByLabel[] = {
    {"txtFirmware", "Label3"}, {"cboRes", "Label1"},   {"txtPorta", "Label2"},
    {"UpDown1", "Label2"},     {"lstPortas", "lblLista"}, {"lstHabilitadas", "Hab"},
};

// The name a screen reader would announce, or an empty string when Qt has no accessible interface
// for the widget. Qt keeps ownership of the interface, so it isn't deleted here.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

TEST_F(WindowLayoutTest, AssistiveToolsNameEveryControlAsTheOperatorReadsIt)
{
    // Every control the window shows, those this file's table may not list yet included;
    // Qt's own parts of a control (named qt_..., or not at all) are the control's.
    for (QWidget *widget : form->findChildren<QWidget *>()) {
        // isHidden tells only of controls hidden themselves. isVisible would be false for each
        // child of a window not yet shown, and the loop would then check nothing.
        if (widget->isHidden() || widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_")))
            continue;
        SCOPED_TRACE(qPrintable(widget->objectName()));
        const QString name = accessibleName(widget);
        EXPECT_FALSE(name.isEmpty());
        // The label "Hab" shows its own name.
        if (name != textOf(widget)) {
            // A name equal to the object name means the tool would read out an identifier such as
            // cboRes instead of a caption.
            EXPECT_NE(name, widget->objectName());
        }
    }
    for (const ControlRow &row : Layout) {
        SCOPED_TRACE(row.name);
        QWidget *widget = control(row.name);
        if (qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLabel *>(widget) ||
            qobject_cast<QGroupBox *>(widget)) {
            // The ampersand marks the shortcut letter and isn't part of the spoken name: "&Inserir
            // >>" is expected as "Inserir >>".
            const QString caption = QString::fromUtf8(row.text).remove(QLatin1Char('&'));
            // GroupBox2 and Image1 have no caption to compare with; the loop above still requires
            // a name of them.
            if (!caption.isEmpty()) {
                EXPECT_EQ(accessibleName(widget), caption);
            }
        }
    }
    for (const auto &[controlName, labelName] : NamedByLabel) {
        SCOPED_TRACE(controlName);
        const auto *label = form->findChild<QLabel *>(QLatin1String(labelName));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(accessibleName(control(controlName)), label->text());
    }
}

// Builds the expected order from the table by sorting on the group's tab number, then on the
// control's own, and compares it with the chain the window really has.
TEST_F(WindowLayoutTest, TabVisitsControlsInTheirGroupsTabOrder)
{
    const auto parentTab = [](const ControlRow &row) {
        for (const ControlRow &parent : Layout) {
            if (qstrcmp(parent.name, row.parent) == 0)
                return parent.tab;
        }
        // Form1 has no row, so its direct children get -1 and come before all groups. That puts
        // memStatus first, where tabChain starts.
        return -1;
    };
    std::vector<const ControlRow *> stops;
    for (const ControlRow &row : Layout) {
        // Group boxes only place their children and aren't stops themselves; labels drop out
        // through their -1.
        if (row.tab >= 0 && qstrcmp(row.kind, "QGroupBox") != 0)
            stops.push_back(&row);
    }
    std::sort(stops.begin(), stops.end(), [&](const ControlRow *a, const ControlRow *b) {
        // Pairs compare the group first: cmdCriaConf is (1, 10) and cmdInicializa (2, 0), so
        // cmdCriaConf comes earlier despite its higher own number.
        return std::pair(parentTab(*a), a->tab) < std::pair(parentTab(*b), b->tab);
    });
    QStringList expected;
    for (const ControlRow *row : stops)
        expected.append(QLatin1String(row->name));
    EXPECT_EQ(tabChain(), expected);
}

TEST_F(WindowLayoutTest, WindowCaptionClientSizeAndFonts)
{
    EXPECT_EQ(form->windowTitle(), QStringLiteral("->Exemplo de Conferência para placas Orvanel E1"));
    // The size without the window's frame. It agrees with the table: memStatus is 453 wide and
    // ends at 357 + 134 = 491.
    EXPECT_EQ(form->size(), QSize(453, 491));
    EXPECT_EQ(form->font().family(), QStringLiteral("Verdana"));
    EXPECT_EQ(form->font().pointSize(), 8);
    EXPECT_EQ(form->memStatus->font().pointSize(), 9);
    EXPECT_TRUE(form->cmdLeiaMe->font().bold());
    EXPECT_TRUE(form->cmdLeiaMe->font().italic());
    EXPECT_FALSE(form->cmdInserir->font().bold());
}

TEST_F(WindowLayoutTest, InitialStateOfListsAndPortEdit)
{
    EXPECT_EQ(form->cboRes->count(), 0);
    // With no rooms yet, nothing is selected; Qt reports that as index -1.
    EXPECT_EQ(form->cboRes->currentIndex(), -1);
    EXPECT_FALSE(form->cboRes->isEditable());
    EXPECT_EQ(form->lstPortas->count(), 0);
    EXPECT_EQ(form->lstHabilitadas->count(), 0);
    EXPECT_TRUE(form->txtPorta->isReadOnly());
    EXPECT_FALSE(form->memStatus->isReadOnly());
    // The spinner has to start at the same port as the edit, whose text in the table is "1".
    EXPECT_EQ(form->UpDown1->value(), 1);
}

TEST_F(WindowLayoutTest, PictureLeavesOutTheColourOfItsLowerLeftPixel)
{
    const QPixmap picture = form->Image1->pixmap();
    // The picture is one pixel row taller than its label, which the table gives as 156 by 79.
    ASSERT_EQ(picture.size(), QSize(156, 80));
    const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    // The last row at x = 0 is the lower left pixel, and must be fully transparent. The centre
    // pixel below must stay opaque, so a picture made transparent throughout would fail.
    EXPECT_EQ(qAlpha(image.pixel(0, image.height() - 1)), 0);
    EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
}

TEST_F(WindowLayoutTest, ResizingMovesOnlyTheLogToTheNewBottomEdge)
{
    form->show();
    const QRect groupBefore = form->GroupBox1->geometry();
    form->resize(700, 600);
    // The log keeps its height of 134 and takes the full new width, so its top moves from 357 to
    // 600 - 134 = 466.
    EXPECT_EQ(form->memStatus->geometry(), QRect(0, 600 - 134, 700, 134));
    EXPECT_EQ(form->GroupBox1->geometry(), groupBefore);
}

TEST_F(WindowLayoutTest, ShownWindowIsCentredOnTheScreen)
{
    form->show();
    // The frame's position is read only once the window system has put the window on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const QRect screen = form->screen()->availableGeometry();
    const QRect frame = form->frameGeometry();
    // One pixel of difference is allowed, since centres are whole numbers and odd and even sizes
    // round differently.
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
}

TEST_F(WindowLayoutTest, SpinnerStepsThePortBetweenOneAndSixtyWithoutWrapping)
{
    form->show();
    form->txtPorta->setFocus();
    QTest::keyClick(form->txtPorta, Qt::Key_Down);
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("1"));
    QTest::keyClick(form->txtPorta, Qt::Key_Up);
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("2"));
    // From 2, the port reaches 60 after 58 steps; the remaining 12 must change nothing. Wrapping
    // round would show here as a low port.
    for (int step = 0; step < 70; ++step)
        form->UpDown1->stepUp();
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("60"));
    form->UpDown1->stepUp();
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("60"));
}

TEST_F(WindowLayoutTest, SpinnerStepsFromThePortAHandlerWroteIntoTheEdit)
{
    form->txtPorta->setText(QStringLiteral("7"));
    // The spinner stood at 1 when the window opened, so a step from its own old value would give
    // 2. Expecting 8 proves that it starts from the edit's text.
    form->UpDown1->stepUp();
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("8"));
    // 61 lies one past the spinner's top. A step down gives 60, and a step up is also held to 60,
    // so the port comes back into range either way.
    form->txtPorta->setText(QStringLiteral("61"));
    form->UpDown1->stepDown();
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("60"));
    form->txtPorta->setText(QStringLiteral("61"));
    form->UpDown1->stepUp();
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("60"));
}

TEST_F(WindowLayoutTest, SpinnerArrowsFollowThePortAHandlerWroteIntoTheEdit)
{
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // Four pixels above the bottom edge, halfway across: (7, 17) on the 15 by 21 spinner, within
    // its lower arrow.
    const QPoint downArrow(form->UpDown1->width() / 2, form->UpDown1->height() - 4);
    form->txtPorta->setText(QStringLiteral("2"));
    QTest::mouseClick(form->UpDown1, Qt::LeftButton, {}, downArrow);
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("1"));
    // Unlike a direct stepDown, a click needs the down arrow to respond while the edit holds a
    // port above the range.
    form->txtPorta->setText(QStringLiteral("61"));
    QTest::mouseClick(form->UpDown1, Qt::LeftButton, {}, downArrow);
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("60"));
}

// One way of the operator's into the spinner, with the port standing at 30.
struct SpinnerInputCase
{
    const char *name;
    // Takes the window as an argument because the cases are built when the tests are registered,
    // before any window exists.
    std::function<void(TForm1 &)> input;
    // The text txtPorta must show afterwards; "30" means that the input has to be ignored.
    const char *port;
};

// Adds the parameter through WithParamInterface, because WindowLayoutTest already derives from the
// test base class that TestWithParam would bring in a second time.
class SpinnerInputTest : public WindowLayoutTest, public ::testing::WithParamInterface<SpinnerInputCase>
{
};

// Sends a wheel event straight to the widget's centre. The angle is in eighths of a degree, so 120
// is one notch of an ordinary wheel and -240 two notches towards the operator.
void turnWheel(QWidget *widget, int angle, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const QPointF centre = QRectF(widget->rect()).center();
    QWheelEvent wheel(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, angle), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    // sendEvent delivers before it returns and doesn't take ownership, so the event can live on
    // the stack and the caller can check the result at once.
    QCoreApplication::sendEvent(widget, &wheel);
}

TEST_P(SpinnerInputTest, EveryWayInStepsByOneOrDoesNothing)
{
    form->show();
    form->txtPorta->setText(QStringLiteral("30"));
    GetParam().input(*form);
    EXPECT_EQ(form->txtPorta->text(), QString::fromLatin1(GetParam().port));
    // Edit and spinner must agree after ignored input too, or the next step would start from a
    // different port than the one shown.
    EXPECT_EQ(form->UpDown1->value(), form->txtPorta->text().toInt());
}

// Single steps count from either control, with or without Ctrl; page keys and the wheel leave 30
// alone. The case names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SpinnerInputTest,
    ::testing::Values(
        SpinnerInputCase{"UpOnTheEdit", [](TForm1 &f) { QTest::keyClick(f.txtPorta, Qt::Key_Up); }, "31"},
        SpinnerInputCase{"CtrlDownOnTheEdit",
                         [](TForm1 &f) { QTest::keyClick(f.txtPorta, Qt::Key_Down, Qt::ControlModifier); }, "29"},
        SpinnerInputCase{"UpOnTheSpinner", [](TForm1 &f) { QTest::keyClick(f.UpDown1, Qt::Key_Up); }, "31"},
        SpinnerInputCase{"CtrlUpOnTheSpinner",
                         [](TForm1 &f) { QTest::keyClick(f.UpDown1, Qt::Key_Up, Qt::ControlModifier); }, "31"},
        SpinnerInputCase{"CtrlDownOnTheSpinner",
                         [](TForm1 &f) { QTest::keyClick(f.UpDown1, Qt::Key_Down, Qt::ControlModifier); }, "29"},
        SpinnerInputCase{"PageUpOnTheSpinner", [](TForm1 &f) { QTest::keyClick(f.UpDown1, Qt::Key_PageUp); }, "30"},
        SpinnerInputCase{"PageDownOnTheSpinner", [](TForm1 &f) { QTest::keyClick(f.UpDown1, Qt::Key_PageDown); }, "30"},
        SpinnerInputCase{"PageUpOnTheEdit", [](TForm1 &f) { QTest::keyClick(f.txtPorta, Qt::Key_PageUp); }, "30"},
        SpinnerInputCase{"WheelUp", [](TForm1 &f) { turnWheel(f.UpDown1, 120); }, "30"},
        SpinnerInputCase{"WheelDownTwoNotches", [](TForm1 &f) { turnWheel(f.UpDown1, -240); }, "30"},
        SpinnerInputCase{"CtrlWheelUp", [](TForm1 &f) { turnWheel(f.UpDown1, 120, Qt::ControlModifier); }, "30"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowLayoutTest, NothingCanBeTypedIntoThePortEdit)
{
    form->show();
    form->txtPorta->setFocus();
    // Typed digits have to be dropped by the read-only edit, leaving the arrows and handlers as
    // the ways to change the port.
    QTest::keyClicks(form->txtPorta, QStringLiteral("42"));
    EXPECT_EQ(form->txtPorta->text(), QStringLiteral("1"));
}

} // namespace
