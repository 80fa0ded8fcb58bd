// GUI test helper: finds the top-level X window of a process (by _NET_WM_PID,
// one that speaks WM_DELETE_WINDOW) and reports or acts on it.
//   x11_window state <pid>   prints "viewable", "unmapped" or "absent"
//   x11_window size <pid>    prints "<width>x<height>"
//   x11_window min-size <pid> prints the minimum size the window asks the window manager for
//   x11_window decorations <pid>   prints the decorations the window asks for (0: none), or "default"
//   x11_window pixel <pid> <x> <y>   prints the colour there as "r,g,b" (24-bit visuals)
//   x11_window first-paint <pid> <r,g,b> <timeout ms>   waits until a pixel of the window shows another
//                            colour than r,g,b and than the black of an undrawn window (the page painted
//                            over the window's colour); prints "painted", or "timeout" and ends with 4
//   x11_window close <pid>   asks the window to close, as a window manager does
//   x11_window resize <pid> <w> <h>   asks for a new size
//   x11_window tray-manager   owns the screen's system-tray selection (an older
//                             panel's tray), prints "ready", and holds it until
//                             its standard input closes
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool window_pid(Display* d, Window w, Atom pid_atom, unsigned long* pid) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
          Success ||
      !data) {
    return false;
  }
  bool ok = n == 1 && format == 32;
  if (ok) *pid = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return ok;
}

bool speaks_delete(Display* d, Window w, Atom del) {
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(d, w, &protocols, &count)) return false;
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || protocols[i] == del;
  XFree(protocols);
  return found;
}

// GDK also gives its hidden leader and helper windows the process id; the
// application window is the largest candidate.
void find(Display* d, Window parent, unsigned long pid, Atom pid_atom, Atom del, Window* best,
          long* best_area) {
  Window root_ret, parent_ret, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root_ret, &parent_ret, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    unsigned long p = 0;
    if (window_pid(d, children[i], pid_atom, &p) && p == pid && speaks_delete(d, children[i], del)) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.c_class == InputOutput) {
        long area = static_cast<long>(a.width) * a.height;
        if (area > *best_area) {
          *best = children[i];
          *best_area = area;
        }
      }
    }
    find(d, children[i], pid, pid_atom, del, best, best_area);
  }
  if (children) XFree(children);
}

}  // namespace

// True when some pixel of the window is neither `colour` (0xRRGGBB) nor the
// black of a window nothing has drawn into yet.
bool shows_other_colour(Display* d, Window w, unsigned long colour) {
  auto painted = [colour](unsigned long px) { return px != colour && px != 0; };
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  bool other = false;
  for (int y = 0; y < a.height && !other; ++y) {
    if (img->bits_per_pixel == 32) {  // the usual 24-bit visual: read the rows directly, XGetPixel is slow
      const auto* row = reinterpret_cast<const std::uint32_t*>(img->data + y * img->bytes_per_line);
      for (int x = 0; x < a.width && !other; ++x) other = painted(row[x] & 0xffffff);
    } else {
      for (int x = 0; x < a.width && !other; ++x) other = painted(XGetPixel(img, x, y) & 0xffffff);
    }
  }
  XDestroyImage(img);
  return other;
}

// Polls until the window of `pid` shows another colour than `colour`; false at the time limit.
bool wait_first_paint(Display* d, unsigned long pid, unsigned long colour, long timeout_ms) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Errors of a window that goes away between the search and the image are not fatal.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (;;) {
    Window w = 0;
    long area = -1;
    find(d, DefaultRootWindow(d), pid, pid_atom, del, &w, &area);
    if (w && shows_other_colour(d, w, colour)) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > timeout_ms)
      return false;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// An older desktop panel's tray: the owner of _NET_SYSTEM_TRAY_S<screen>, announced on the root window.
int tray_manager() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x11_window: cannot open the display\n");
    return 2;
  }
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, w, CurrentTime);
  if (XGetSelectionOwner(d, selection) != w) {
    std::fprintf(stderr, "x11_window: %s is taken\n", name.c_str());
    return 3;
  }
  XClientMessageEvent m{};
  m.type = ClientMessage;
  m.window = root;
  m.message_type = XInternAtom(d, "MANAGER", False);
  m.format = 32;
  m.data.l[0] = CurrentTime;
  m.data.l[1] = static_cast<long>(selection);
  m.data.l[2] = static_cast<long>(w);
  XSendEvent(d, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&m));
  XFlush(d);
  std::puts("ready");
  std::fflush(stdout);
  char buf[64];
  while (fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  XCloseDisplay(d);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "tray-manager") return tray_manager();
  if (argc < 3) {
    std::fprintf(stderr, "usage: x11_window state|size|close|resize <pid> [w h]\n");
    return 2;
  }
  std::string cmd = argv[1];
  unsigned long pid = std::strtoul(argv[2], nullptr, 10);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x11_window: cannot open the display\n");
    return 2;
  }
  if (cmd == "first-paint" && argc == 5) {
    unsigned r = 0, g = 0, b = 0;
    std::sscanf(argv[3], "%u,%u,%u", &r, &g, &b);
    bool painted = wait_first_paint(d, pid, (r << 16) | (g << 8) | b, std::atol(argv[4]));
    std::puts(painted ? "painted" : "timeout");
    XCloseDisplay(d);
    return painted ? 0 : 4;
  }
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Window w = 0;
  long area = -1;
  find(d, DefaultRootWindow(d), pid, pid_atom, del, &w, &area);
  int rc = 0;
  if (cmd == "state") {
    if (!w) {
      std::puts("absent");
    } else {
      XWindowAttributes a;
      XGetWindowAttributes(d, w, &a);
      std::puts(a.map_state == IsViewable ? "viewable" : "unmapped");
    }
  } else if (!w) {
    std::fprintf(stderr, "x11_window: no window of process %lu\n", pid);
    rc = 3;
  } else if (cmd == "size") {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    std::printf("%dx%d\n", a.width, a.height);
  } else if (cmd == "min-size") {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      std::printf("%dx%d\n", hints.min_width, hints.min_height);
    } else {
      std::puts("none");
    }
  } else if (cmd == "decorations") {
    // _MOTIF_WM_HINTS: flags, functions, decorations, ...; flag 2 says the decorations field counts.
    Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data && n >= 3 && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      if (v[0] & 2) {
        std::printf("%lu\n", v[2]);
      } else {
        std::puts("default");
      }
    } else {
      std::puts("default");
    }
    if (data) XFree(data);
  } else if (cmd == "pixel" && argc == 5) {
    XImage* img = XGetImage(d, w, std::atoi(argv[3]), std::atoi(argv[4]), 1, 1, AllPlanes, ZPixmap);
    if (!img) {
      std::puts("none");
    } else {
      unsigned long px = XGetPixel(img, 0, 0);
      std::printf("%lu,%lu,%lu\n", (px >> 16) & 0xff, (px >> 8) & 0xff, px & 0xff);
      XDestroyImage(img);
    }
  } else if (cmd == "close") {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(del);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
  } else if (cmd == "resize" && argc == 5) {
    XResizeWindow(d, w, std::atoi(argv[3]), std::atoi(argv[4]));
  } else {
    std::fprintf(stderr, "x11_window: unknown command %s\n", cmd.c_str());
    rc = 2;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return rc;
}
