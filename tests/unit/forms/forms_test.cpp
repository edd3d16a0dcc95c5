// The framework without windows: forms read from their descriptions, components, the loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/application.hpp"
#include "tests/unit/forms/hand_over_stress.hpp"

namespace forms {
namespace {

// A form with a bit of everything: a label on the form, a group box holding a check box and a
// label, handlers bound to the check box and to the form's OnShow, and a class of its own.
class TTestForm : public TForm {
 public:
  // Builds the form from its description in the constructor. Fields, handlers and the extra class
  // are matched by name. TExtra makes a bare TComponent, which is a non-visual component.
  TTestForm(TApplication& app, FormDescription description) : TForm(app) {
    ReadDescription(description,
                    {.Fields = {Field("Title", Title), Field("Box", Box), Field("Led", Led)},
                     .Methods = {Method("Clicked", this, &TTestForm::Clicked),
                                 Method("Shown", this, &TTestForm::Shown),
                                 Method("Counted", this, &TTestForm::Counted)},
                     .Classes = {{"TExtra", [] { return std::make_unique<TComponent>(); }}}});
  }

  // Records each sender, so the tests can check both how many clicks there were and their order.
  void Clicked(TObject* sender) { clicks.push_back(sender); }
  // Takes and returns an int, so binding it to OnClick is refused with "event cannot take".
  int Counted(int n) { return n; }
  // Records Visible() at the moment OnShow fires. The Run test expects false here, so OnShow runs
  // before the form is shown.
  void Shown(TObject*) { shown_while_visible.push_back(Visible()); }

  // Filled by ReadDescription from the components of the same name; null until the form is
  // created.
  TLabel* Title = nullptr;
  TGroupBox* Box = nullptr;
  TCheckBox* Led = nullptr;
  std::vector<TObject*> clicks;
  std::vector<bool> shown_while_visible;
};

// Given to Big explicitly, so Big keeps it when the form's font changes.
const TFont kBig{.Name = "Arial", .Height = 20, .Bold = true, .Color = clBlue};

// The parents "main" and "BOX" differ in case from the names they refer to. The fault cases index
// this list: 0 Title, 1 Big, 2 Box, 3 Led, 4 Inner.
FormDescription TestDescription() {
  return {
      .Form = {.Name = "Main",
               .Caption = "Test \xB0",
               .ClientWidth = 200,
               .ClientHeight = 100,
               .Font = {.Name = "Sans", .Height = 10},
               .Events = {{"OnShow", "Shown"}}},
      .Components = {
          {.Name = "Title", .ClassName = "TLabel", .Parent = "Main", .Bounds = {5, 6, 50, 13},
           .Caption = "Hello", .AutoSize = true},
          {.Name = "Big", .ClassName = "TLabel", .Parent = "main", .Bounds = {5, 30, 90, 25},
           .Caption = "Fixed", .Font = kBig, .Color = clWhite,
           .Alignment = TAlignment::taCenter},
          {.Name = "Box", .ClassName = "TGroupBox", .Parent = "Main", .Bounds = {100, 0, 90, 90},
           .Caption = "Group", .TabOrder = 1},
          {.Name = "Led", .ClassName = "TCheckBox", .Parent = "Box", .Bounds = {8, 16, 60, 17},
           .Caption = "Led", .Tag = 4, .Events = {{"OnClick", "Clicked"}}},
          {.Name = "Inner", .ClassName = "TLabel", .Parent = "BOX", .Bounds = {8, 40, 10, 13},
           .Caption = "up", .AutoSize = true},
      }};
}

class FormsTest : public ::testing::Test {
 protected:
  TTestForm* Create(FormDescription description = TestDescription()) {
    // CreateForm builds the form, stores it in form and returns it.
    return app.CreateForm(form, std::move(description));
  }

  // No windows at all. Text metrics come from the font height alone.
  TApplication app{MakeHeadlessBackend()};
  TTestForm* form = nullptr;
};

TEST_F(FormsTest, TheDescriptionBuildsOwnedComponentsFoundByAnyCaseOfTheirName) {
  Create();
  EXPECT_EQ(form->Name(), "Main");
  EXPECT_EQ(form->Caption(), "Test \xB0");
  // All five components are owned by the form, including Led and Inner, whose parent is Box.
  ASSERT_EQ(form->ComponentCount(), 5);
  for (int i = 0; i < form->ComponentCount(); ++i) {
    EXPECT_EQ(form->Components(i)->Owner(), form) << "owned by the form, whatever its parent";
  }
  // Lookup among all owned components, those in the group box included; typed lookups refuse
  // another class.
  EXPECT_EQ(form->FindComponent("led"), form->Led);
  EXPECT_EQ(form->FindComponent<TCheckBox>("LED"), form->Led);
  EXPECT_EQ(form->FindComponent<TLabel>("Led"), nullptr);
  EXPECT_NE(form->FindComponent<TLabel>("iNNER"), nullptr);
  // Lookup needs the whole name: a prefix or an empty name finds nothing.
  EXPECT_EQ(form->FindComponent("Inne"), nullptr);
  EXPECT_EQ(form->FindComponent(""), nullptr);
  // Only ASCII letters fold: Latin-1 letters stay distinct.
  EXPECT_FALSE(SameName("\xC4", "\xE4"));

  EXPECT_EQ(form->Led->Parent(), form->Box);
  EXPECT_EQ(form->Led->Tag(), 4);
  EXPECT_EQ(form->Box->TabOrder(), 1);
  // A parent's Controls list its children in creation order.
  EXPECT_EQ(form->Box->Controls(), (std::vector<TControl*>{form->Led,
                                                           form->FindComponent<TLabel>("Inner")}));
}

TEST_F(FormsTest, ControlsTakeTheirParentsFontAndColourUnlessGivenTheirOwn) {
  Create();
  auto* big = form->FindComponent<TLabel>("Big");
  EXPECT_EQ(big->Font(), kBig);
  EXPECT_EQ(big->Color(), clWhite);
  // Led takes its font from the form, through Box, and its colour falls back to clBtnFace.
  EXPECT_EQ(form->Led->Font(), form->Font());
  EXPECT_EQ(form->Led->Color(), clBtnFace);

  form->SetFont({.Name = "Other", .Height = 12});
  EXPECT_EQ(form->Led->Font().Name, "Other") << "inherited through the group box";
  EXPECT_EQ(big->Font(), kBig);
}

TEST_F(FormsTest, AnAutoSizedLabelFollowsItsCaptionAFixedOneKeepsItsBounds) {
  Create();
  // The headless metrics: (10 + 1) / 2 = 5 pixels a character, lines 12 high.
  EXPECT_EQ(form->Title->Width(), 25);
  EXPECT_EQ(form->Title->Height(), 12);
  form->Title->SetCaption("Discovered device");
  // 17 characters × 5 = 85. The label grows to the right from an unchanged Left and Top.
  EXPECT_EQ(form->Title->Width(), 85);
  EXPECT_EQ(form->Title->Left(), 5);
  EXPECT_EQ(form->Title->Top(), 6);

  auto* big = form->FindComponent<TLabel>("Big");
  big->SetCaption("A much longer caption than fits");
  // Big is not auto-sized, so its bounds stay 90 × 25 whatever its caption.
  EXPECT_EQ(big->Width(), 90);
  EXPECT_EQ(big->Height(), 25);
}

// Big: 90 wide at 5,30 on the 200 wide form, 10 pixels a character; Inner: 30 wide at 30,40 in the
// 90 wide box, 5 pixels a character.
TEST_F(FormsTest, ALabelIsPaintedWideEnoughForItsWholeCaptionWithinItsParent) {
  // Big's height-20 font gives (20 + 1) / 2 = 10 pixels a character. Inner inherits the height-10
  // font and gets 5.
  Create();
  auto* big = form->FindComponent<TLabel>("Big");
  auto* inner = form->FindComponent<TLabel>("Inner");
  // Inner becomes fixed at 30 wide, so the cases can overflow it.
  inner->SetAutoSize(false);
  inner->SetBounds(30, 40, 30, 13);
  struct Case {
    TLabel* label;
    TAlignment alignment;
    int characters;
    TBounds painted;
  };
  // A caption wider than its label widens the painted area and is then moved inside the parent.
  // For example, Big centred with 13 characters is 130 wide, 20 more each side, so left = 5 - 20 =
  // -15, clamped to 0. Inner left-justified with 16 characters is 80 wide and would end at 110, so
  // it moves to 10 and ends at the box's edge, 90. With 25 characters, 250 is capped at the form's
  // 200.
  const Case cases[] = {
      {big, TAlignment::taCenter, 3, {5, 30, 90, 25}},  // fits: its own bounds
      {big, TAlignment::taCenter, 9, {5, 30, 90, 25}},
      {big, TAlignment::taCenter, 10, {0, 30, 100, 25}},
      {big, TAlignment::taCenter, 13, {0, 30, 130, 25}},  // 20 each side, moved inside
      {big, TAlignment::taLeftJustify, 13, {5, 30, 130, 25}},
      {big, TAlignment::taRightJustify, 13, {0, 30, 130, 25}},
      {big, TAlignment::taCenter, 25, {0, 30, 200, 25}},  // wider than the form
      {inner, TAlignment::taCenter, 10, {20, 40, 50, 13}},
      {inner, TAlignment::taRightJustify, 10, {10, 40, 50, 13}},
      {inner, TAlignment::taLeftJustify, 16, {10, 40, 80, 13}},  // up to the box's right edge
  };
  for (const Case& c : cases) {
    c.label->SetAlignment(c.alignment);
    c.label->SetCaption(std::string(static_cast<std::size_t>(c.characters), 'x'));
    EXPECT_EQ(c.label->PaintBounds(), c.painted)
        << c.label->Name() << " " << static_cast<int>(c.alignment) << " " << c.characters;
  }
  // A label sized to its caption is painted in its bounds.
  form->Title->SetCaption(std::string(60, 'x'));
  // 60 × 5 = 300 wide, wider than the form, yet not clamped, because the label's own bounds
  // already hold its caption.
  EXPECT_EQ(form->Title->PaintBounds(), (TBounds{5, 6, 300, 12}));
}

TEST_F(FormsTest, OnClickRunsOnEveryChangeOfTheCheckedStateOnly) {
  Create();
  form->Led->SetChecked(true);
  // Setting the state it already has fires no OnClick.
  form->Led->SetChecked(true);
  form->Led->SetChecked(false);
  EXPECT_EQ(form->clicks, (std::vector<TObject*>{form->Led, form->Led}));
  EXPECT_FALSE(form->Led->Checked());
}

// Each case spoils one entry of a fresh description, then expects EComponentError naming the
// fault. Parents must come earlier in the list, which is why Title under Box is refused. Names
// clash in any case, including the form's own name. A label cannot be a parent. A non-visual
// component may not have a parent. A field needs a component of its name and class.
TEST_F(FormsTest, FaultsInADescriptionAreReported) {
  struct Case {
    const char* fault;
    void (*spoil)(FormDescription&);
  };
  const Case cases[] = {
      {"unknown class", [](FormDescription& d) { d.Components[0].ClassName = "TButton"; }},
      {"name given twice", [](FormDescription& d) { d.Components[1].Name = "title"; }},
      {"name given twice", [](FormDescription& d) { d.Components[1].Name = "MAIN"; }},
      {"no such parent", [](FormDescription& d) { d.Components[3].Parent = "Nowhere"; }},
      {"no such parent", [](FormDescription& d) { d.Components[0].Parent = "Box"; }},  // later
      {"no such parent", [](FormDescription& d) { d.Components[3].Parent = "Title"; }},
      {"non-visual component has no parent",
       [](FormDescription& d) { d.Components[0].ClassName = "TExtra"; }},
      {"no published method", [](FormDescription& d) { d.Components[3].Events[0].Handler = "X"; }},
      {"event cannot take", [](FormDescription& d) { d.Components[3].Events[0].Event = "OnDraw"; }},
      {"event cannot take",
       [](FormDescription& d) { d.Components[3].Events[0].Handler = "Counted"; }},
      {"event cannot take",
       [](FormDescription& d) { d.Components[0].Events = {{"OnClick", "Clicked"}}; }},
      {"no component for field", [](FormDescription& d) { d.Components[0].Name = "Other"; }},
      {"no component for field",
       [](FormDescription& d) { d.Components[0].ClassName = "TCheckBox"; }},
  };
  for (const Case& c : cases) {
    FormDescription description = TestDescription();
    c.spoil(description);
    // Each case gets its own application, so a half-built form leaves nothing behind in app.
    TApplication other(MakeHeadlessBackend());
    TTestForm* spoilt = nullptr;
    try {
      // Only EComponentError is caught, so any other exception fails the test.
      other.CreateForm(spoilt, description);
      ADD_FAILURE() << "accepted: " << c.fault;
    } catch (const EComponentError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.fault));
    }
  }
}

TEST_F(FormsTest, RunShowsTheMainFormAfterOnShowAndEndsWhenItCloses) {
  Create();
  // The posted call runs inside the loop after the main form is shown, and closing the main form
  // ends Run.
  app.Invoker().Post([&] {
    EXPECT_TRUE(form->Visible());
    form->Close();
  });
  app.Run();
  // OnShow ran exactly once, before the form became visible.
  EXPECT_EQ(form->shown_while_visible, std::vector<bool>{false});
  EXPECT_FALSE(form->Visible());
  EXPECT_TRUE(app.Terminated());
  // Once the loop has ended, Post refuses work and returns false.
  EXPECT_FALSE(app.Invoker().Post([] {})) << "the loop is gone: hand-overs are refused";
}

TEST_F(FormsTest, CallsFromOtherThreadsRunInTheLoopAndWaitersAreReleasedWhenItEnds) {
  Create();
  // Hands calls over from other threads with a handler that does nothing, checking only delivery
  // and the release of waiters when the loop ends.
  testing::RunWhileHandingOver(app, [](int) {});
}

}  // namespace
}  // namespace forms
