// Test helper for the end-to-end tests: acts on the X display the way a
// window manager or the user would.
//
//   tm-xwin list                 titles of the top-level windows
//   tm-xwin close <title>        asks every window with that title to close
//                                (WM_DELETE_WINDOW, as the close button does)
//   tm-xwin key <title> <keysym>...
//                                focuses the window with that title, presses
//                                the keys together and releases them (XTest),
//                                e.g. `key Tessmaril Control_L q`
//
// Exits 0 on success, 1 when no window matched or a key is unknown.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string title_of(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    std::string t(reinterpret_cast<char*>(data), n);
    XFree(data);
    return t;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string t(name);
    XFree(name);
    return t;
  }
  return {};
}

// Top-level client windows: children of the root, or their children when a
// frame sits between (none under a bare Xvfb).
std::vector<Window> clients(Display* d) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) out.push_back(kids[i]);
  if (kids) XFree(kids);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tm-xwin list | close <title> | key <title> <keysym>...\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "tm-xwin: no display\n");
    return 2;
  }
  const std::string cmd = argv[1];
  int status = 1;
  if (cmd == "list") {
    for (Window w : clients(d)) {
      std::string t = title_of(d, w);
      if (!t.empty()) std::printf("0x%lx %s\n", w, t.c_str());
    }
    status = 0;
  } else if (cmd == "close" && argc == 3) {
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    for (Window w : clients(d)) {
      if (title_of(d, w) != argv[2]) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &e);
      status = 0;
    }
  } else if (cmd == "key" && argc >= 4) {
    bool focused = false;
    for (Window w : clients(d))
      if (title_of(d, w) == argv[2]) {
        XRaiseWindow(d, w);
        XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
        focused = true;
      }
    if (!focused) {
      XCloseDisplay(d);
      return 1;
    }
    XSync(d, False);
    std::vector<KeyCode> codes;
    for (int i = 3; i < argc; ++i) {
      KeySym sym = XStringToKeysym(argv[i]);
      KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
      if (!code) {
        std::fprintf(stderr, "tm-xwin: unknown key %s\n", argv[i]);
        XCloseDisplay(d);
        return 1;
      }
      codes.push_back(code);
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    status = 0;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return status;
}
