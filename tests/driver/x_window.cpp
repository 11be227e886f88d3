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
//   tm-xwin drag <title> <x> <y> drop|leave <uri>...
//                                drags a URI list from outside over the
//                                window (XDND) to x, y (window coordinates)
//                                and drops it there, or leaves again
//   tm-xwin prop <title> <property>
//                                prints a property of the window with that
//                                title: 32-bit items in decimal, one a line;
//                                8-bit text split at its NUL bytes, one a line
//   tm-xwin shot <title> <out.ppm>
//                                writes what the window shows as a binary
//                                PPM (P6, 8 bits a channel)
//   tm-xwin size <title>         prints the window's width and height
//   tm-xwin resize <title> <w> <h>
//                                resizes the window, as the user would by
//                                dragging its edge
//
// Exits 0 on success, 1 when no window matched, a key is unknown, the
// property is missing or the window did not take part in the drag. Every wait is bounded.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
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

Window find(Display* d, const char* title) {
  for (Window w : clients(d))
    if (title_of(d, w) == title) return w;
  return None;
}

void send_client(Display* d, Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = d;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, to, False, NoEventMask, &e);
  XFlush(d);
}

// Waits up to five seconds for a client message of `type` to `source`,
// answering selection requests for the URI list meanwhile.
bool wait_for(Display* d, Window source, Atom type, const std::string& uri_list, Atom uri_type) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == type) return true;
      if (e.type == SelectionRequest) {
        XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == uri_type) {
          XChangeProperty(d, r.requestor, r.property, uri_type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list.data()),
                          static_cast<int>(uri_list.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)source;
  return false;
}

int drag(Display* d, int argc, char** argv) {
  Window target = find(d, argv[2]);
  if (target == None) return 1;
  const int x = std::atoi(argv[3]), y = std::atoi(argv[4]);
  const bool drop = std::string(argv[5]) == "drop";
  std::string uris;
  for (int i = 6; i < argc; ++i) uris += std::string(argv[i]) + "\r\n";

  auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
  const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"), status = atom("XdndStatus"),
             leave = atom("XdndLeave"), drop_msg = atom("XdndDrop"), finished = atom("XdndFinished"),
             selection = atom("XdndSelection"), copy = atom("XdndActionCopy"), uri_type = atom("text/uri-list");
  Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, source, CurrentTime);

  int root_x = 0, root_y = 0;
  Window child;
  XTranslateCoordinates(d, target, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  const long version = 5;
  send_client(d, target, enter, static_cast<long>(source), version << 24, static_cast<long>(uri_type), 0, 0);
  for (int step = 0; step < 2; ++step) {
    send_client(d, target, position, static_cast<long>(source), 0, ((root_x + step) << 16) | root_y,
                CurrentTime, static_cast<long>(copy));
    if (!wait_for(d, source, status, uris, uri_type)) return 1;
  }
  int result = 0;
  if (drop) {
    send_client(d, target, drop_msg, static_cast<long>(source), 0, CurrentTime, 0, 0);
    result = wait_for(d, source, finished, uris, uri_type) ? 0 : 1;
  } else {
    send_client(d, target, leave, static_cast<long>(source), 0, 0, 0, 0);
  }
  XDestroyWindow(d, source);
  return result;
}

int print_property(Display* d, const char* title, const char* name) {
  Window w = find(d, title);
  if (w == None) return 1;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 24, False, AnyPropertyType, &type, &format,
                         &n, &after, &data) != Success || !data || type == None) {
    if (data) XFree(data);
    return 1;
  }
  if (format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < n; ++i) std::printf("%lu\n", items[i] & 0xffffffffUL);
  } else if (format == 8) {
    std::string text(reinterpret_cast<const char*>(data), n);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      std::printf("%s\n", text.substr(start, end - start).c_str());
      start = end + 1;
    }
  }
  XFree(data);
  return 0;
}

// One channel of a true-colour pixel, scaled to 8 bits.
unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = __builtin_ctzl(mask);
  const unsigned long max = mask >> shift;
  return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
}

int shot(Display* d, const char* title, const char* out) {
  Window w = find(d, title);
  XWindowAttributes a{};
  if (w == None || !XGetWindowAttributes(d, w, &a)) return 1;
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                          ZPixmap);
  if (!img) return 1;
  FILE* f = std::fopen(out, "wb");
  if (!f) {
    XDestroyImage(img);
    return 1;
  }
  std::fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      const unsigned char rgb[3] = {channel(p, img->red_mask), channel(p, img->green_mask),
                                    channel(p, img->blue_mask)};
      std::fwrite(rgb, 1, 3, f);
    }
  XDestroyImage(img);
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: tm-xwin list | close <title> | key <title> <keysym>... | "
                 "drag <title> <x> <y> drop|leave <uri>... | prop <title> <property> | shot <title> <out.ppm> | "
                 "size <title> | resize <title> <w> <h>\n");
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
  } else if (cmd == "prop" && argc == 4) {
    status = print_property(d, argv[2], argv[3]);
  } else if (cmd == "shot" && argc == 4) {
    status = shot(d, argv[2], argv[3]);
  } else if (cmd == "size" && argc == 3) {
    XWindowAttributes a;
    Window w = find(d, argv[2]);
    if (w != None && XGetWindowAttributes(d, w, &a)) {
      std::printf("%d %d\n", a.width, a.height);
      status = 0;
    }
  } else if (cmd == "resize" && argc == 5) {
    Window w = find(d, argv[2]);
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    if (w != None && width > 0 && height > 0) {
      XResizeWindow(d, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
      status = 0;
    }
  } else if (cmd == "drag" && argc >= 7) {
    status = drag(d, argc, argv);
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
