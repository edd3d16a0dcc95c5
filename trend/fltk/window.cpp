#include "trend/fltk/window.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "trend/fltk/canvas.hpp"
#include "trend/plot.hpp"
#include "trend/png.hpp"

namespace trend::fltk {
namespace {

#include "packaging/linux/trend.xpm"

constexpr int kMenuHeight = 25;
constexpr int kStatusHeight = 22;
constexpr int kStatusPixels = 13;

// FLTK draws "@..." in labels as a symbol; "@@" is a plain '@'.
std::string EscapeLabel(const std::string& text) {
  std::string label;
  for (char c : text) {
    label += c;
    if (c == '@') label += '@';
  }
  return label;
}

Time Now() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Asks for a file name; empty when the user cancelled.
std::string AskPath(PathPurpose purpose) {
  Fl_Native_File_Chooser chooser;
  switch (purpose) {
    case PathPurpose::kOpenCsv:
      chooser.type(Fl_Native_File_Chooser::BROWSE_FILE);
      chooser.title("Open a recording");
      chooser.filter("CSV recordings\t*.csv");
      break;
    case PathPurpose::kWriteCsv:
      chooser.type(Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
      chooser.title("Record to");
      chooser.filter("CSV recordings\t*.csv");
      chooser.options(Fl_Native_File_Chooser::SAVEAS_CONFIRM);
      chooser.preset_file("trend.csv");
      break;
    case PathPurpose::kWritePng:
      chooser.type(Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
      chooser.title("Save the picture as");
      chooser.filter("PNG pictures\t*.png");
      chooser.options(Fl_Native_File_Chooser::SAVEAS_CONFIRM);
      chooser.preset_file("trend.png");
      break;
  }
  if (chooser.show() != 0 || chooser.filename() == nullptr) return {};
  return chooser.filename();
}

}  // namespace

void OpenDisplay() {
  fl_open_display();
  XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
}

int ToFltkShortcut(const Shortcut& shortcut) {
  int key = 0;
  switch (shortcut.key) {
    case Shortcut::Key::kNone: return 0;
    case Shortcut::Key::kChar: key = static_cast<unsigned char>(shortcut.character); break;
    case Shortcut::Key::kSpace: key = ' '; break;
    case Shortcut::Key::kLeft: key = FL_Left; break;
    case Shortcut::Key::kRight: key = FL_Right; break;
    case Shortcut::Key::kPageUp: key = FL_Page_Up; break;
    case Shortcut::Key::kPageDown: key = FL_Page_Down; break;
    case Shortcut::Key::kHome: key = FL_Home; break;
    case Shortcut::Key::kEnd: key = FL_End; break;
  }
  return shortcut.ctrl ? FL_CTRL + key : key;
}

// The plot: App::Draw over the whole widget; the wheel and a drag move it in time.
class MainWindow::Plot : public Fl_Widget {
 public:
  Plot(App& app, int x, int y, int width, int height)
      : Fl_Widget(x, y, width, height), app_(app) {}

  // What a scroll changed, for the window to show.
  std::function<void(const App::Changes&)> changed;

  // The pixel columns of the line's area, which a scroll and the timer count in.
  int LineColumns() {
    FltkCanvas canvas(x(), y());
    return Layout(canvas, w(), h()).plot_width;
  }

  void draw() override {
    fl_push_clip(x(), y(), w(), h());
    {
      FltkCanvas canvas(x(), y());
      app_.Draw(canvas, w(), h());
    }
    fl_pop_clip();
  }

  int handle(int event) override {
    switch (event) {
      case FL_PUSH:
        if (Fl::event_button() != FL_LEFT_MOUSE) return 0;
        drag_x_ = Fl::event_x();
        return 1;
      case FL_DRAG: {
        // The plot follows the pointer: dragging to the right shows what came earlier.
        const int columns = drag_x_ - Fl::event_x();
        drag_x_ = Fl::event_x();
        if (columns != 0) changed(app_.ScrollColumns(columns, LineColumns()));
        return 1;
      }
      case FL_RELEASE:
        return 1;
      case FL_MOUSEWHEEL: {
        // A notch is a tenth of the plot, as the Back and Forward keys; down and right go later.
        const int notches = Fl::event_dy() != 0 ? Fl::event_dy() : Fl::event_dx();
        if (notches == 0) return 0;
        const int columns = LineColumns();
        changed(app_.ScrollColumns(notches * std::max(1, columns / 10), columns));
        return 1;
      }
      default:
        return Fl_Widget::handle(event);
    }
  }

 private:
  App& app_;
  int drag_x_ = 0;
};

MainWindow::MainWindow(App& app) : app_(app) {
  Fl_Group::current(nullptr);
  window_ = std::make_unique<Fl_Double_Window>(kDefaultWidth, kDefaultHeight);
  window_->xclass("trend");
  window_->size_range(kMinimumWidth, kMinimumHeight);
  window_->callback([](Fl_Widget*, void* self) { static_cast<MainWindow*>(self)->OnClose(); },
                    this);

  menu_bar_ = new Fl_Menu_Bar(0, 0, kDefaultWidth, kMenuHeight);
  menu_bar_->box(FL_FLAT_BOX);
  plot_ = new Plot(app_, 0, kMenuHeight, kDefaultWidth,
                   kDefaultHeight - kMenuHeight - kStatusHeight);
  plot_->changed = [this](const App::Changes& changes) { Apply(changes); };
  status_ = new Fl_Box(0, kDefaultHeight - kStatusHeight, kDefaultWidth, kStatusHeight);
  status_->box(FL_THIN_DOWN_BOX);
  status_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  status_->labelfont(FL_HELVETICA);
  status_->labelsize(kStatusPixels);
  window_->end();
  window_->resizable(plot_);

  static Fl_Pixmap icon_pixmap(trend_xpm);
  static Fl_RGB_Image icon(&icon_pixmap, FL_BACKGROUND_COLOR);
  window_->icon(&icon);

  BuildMenus();
  Apply({.plot = true, .status = true, .title = true});
}

MainWindow::~MainWindow() { Fl::remove_timeout(OnTimer, this); }

Fl_Widget& MainWindow::plot() { return *plot_; }

void MainWindow::Show() {
  window_->show();
  ArmTimer();
}

bool MainWindow::done() const { return closed_ || app_.quit_requested(); }

void MainWindow::Apply(const App::Changes& changes) {
  if (changes.menus) menus_stale_ = true;
  // An open menu reads the items while it is shown: they are replaced once it has closed.
  if (menus_stale_ && Fl::grab() == nullptr) BuildMenus();
  if (changes.plot) plot_->redraw();
  if (changes.status) {
    std::string label = " ";  // appended, not prepended: GCC 12 warns wrongly on the insert
    label += EscapeLabel(app_.StatusText());
    status_->copy_label(label.c_str());
  }
  if (changes.title) window_->copy_label(app_.Title().c_str());
}

void MainWindow::BuildMenus() {
  menus_stale_ = false;
  const std::vector<Menu> menus = app_.Menus();
  menu_labels_.clear();
  menu_entries_.clear();
  for (const Menu& menu : menus) {
    menu_labels_.push_back(EscapeLabel(menu.label));
    for (const MenuItem& item : menu.items) {
      menu_labels_.push_back(EscapeLabel(item.label));
      menu_entries_.push_back({this, item.command});
    }
  }
  // The labels and entries stay where they are from here on: the items point into them.
  std::vector<Fl_Menu_Item> items;
  std::size_t label = 0;
  std::size_t entry = 0;
  for (const Menu& menu : menus) {
    Fl_Menu_Item head{};
    head.text = menu_labels_[label++].c_str();
    head.flags = FL_SUBMENU;
    items.push_back(head);
    for (std::size_t i = 0; i < menu.items.size(); ++i) {
      const MenuItem& source = menu.items[i];
      Fl_Menu_Item item{};
      item.text = menu_labels_[label++].c_str();
      item.shortcut_ = ToFltkShortcut(source.shortcut);
      item.callback_ = OnMenu;
      item.user_data_ = &menu_entries_[entry++];
      if (source.radio) item.flags |= FL_MENU_RADIO;
      else if (source.checked) item.flags |= FL_MENU_TOGGLE;
      if (source.checked) item.flags |= FL_MENU_VALUE;
      if (!source.enabled) item.flags |= FL_MENU_INACTIVE;
      if (std::find(menu.separators_after.begin(), menu.separators_after.end(), i) !=
          menu.separators_after.end()) {
        item.flags |= FL_MENU_DIVIDER;
      }
      items.push_back(item);
    }
    items.push_back(Fl_Menu_Item{});  // the end of the submenu
  }
  items.push_back(Fl_Menu_Item{});  // the end of the bar
  menu_items_ = std::move(items);
  menu_bar_->menu(menu_items_.data());
  menu_bar_->redraw();
}

void MainWindow::OnMenu(Fl_Widget*, void* data) {
  // Running the command may rebuild the menus, and with them the entry: take it first.
  const MenuEntry entry = *static_cast<MenuEntry*>(data);
  entry.window->RunCommand(entry.command);
}

void MainWindow::RunCommand(const Command& command) {
  const std::optional<PathPurpose> purpose = app_.NeedsPath(command);
  std::string path;
  if (purpose) {
    asking_ = true;
    path = AskPath(*purpose);
    asking_ = false;
  }
  if (command.id == CommandId::kSavePicture) {
    if (!path.empty()) SavePicture(path);
    return;
  }
  Apply(app_.Run(command, path));
  if (app_.quit_requested()) window_->hide();
}

void MainWindow::OnClose() {
  // FLTK calls the window's callback for an unused Escape too; only a close request counts.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  End();
}

void MainWindow::End() {
  if (asking_) std::_Exit(0);
  Apply(app_.Run(Command{CommandId::kQuit}));
  closed_ = true;
  window_->hide();
}

std::vector<std::uint8_t> MainWindow::RenderPlot(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  if (width <= 0 || height <= 0 || !window_->shown()) return rgb;
  window_->make_current();  // FLTK's drawing context, should nothing have been drawn yet
  const Fl_Offscreen offscreen = fl_create_offscreen(width, height);
  fl_begin_offscreen(offscreen);
  {
    FltkCanvas canvas(0, 0);
    app_.Draw(canvas, width, height);
  }
  fl_read_image(rgb.data(), 0, 0, width, height);
  fl_end_offscreen();
  fl_delete_offscreen(offscreen);
  return rgb;
}

void MainWindow::SavePicture(const std::string& path) {
  const int width = plot_->w();
  const int height = plot_->h();
  std::string reason;
  const bool ok = WritePng(path, width, height, RenderPlot(width, height), reason);
  app_.PictureSaved(path, ok, reason);
  Apply({.status = true});
}

void MainWindow::Tick() {
  Apply(app_.Tick(Now()));
  ArmTimer();
}

void MainWindow::ArmTimer() {
  const double seconds =
      std::chrono::duration<double>(app_.TickInterval(plot_->LineColumns())).count();
  Fl::add_timeout(seconds, OnTimer, this);
}

void MainWindow::OnTimer(void* data) { static_cast<MainWindow*>(data)->Tick(); }

}  // namespace trend::fltk
