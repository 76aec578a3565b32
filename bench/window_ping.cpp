// Times how long a window's event loop takes to answer the window manager's
// ping (_NET_WM_PING), which the toolkit answers on the GUI thread while it
// handles the window's events: an answer late by N ms is a main thread that
// was busy for N ms. Pings go every INTERVAL ms whether or not the last one
// was answered, so the latest answer of a stretch is the stretch's length
// within an interval:
//   sylvarin-window-ping WINDOW [INTERVAL]
// prints one line per answer, "SENT_NS LATENCY_MS" (SENT_NS on the wall
// clock, as `date +%s%N` gives it, so a script can pick the answers of the
// pings sent between two of its own moments), until standard input closes
// or the window goes. The X display has no window manager here: the
// program's answer goes to the root window, where this client listens.
#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace {

int64_t wallNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t steadyNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s WINDOW [INTERVAL_MS]\n", argv[0]);
    return 2;
  }
  const xcb_window_t window = xcb_window_t(strtoul(argv[1], nullptr, 0));
  const int interval = argc > 2 ? atoi(argv[2]) : 5;
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  // The toolkit sends its answer to the root window for the structure and
  // the redirect listeners; the redirect belongs to a window manager.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
  const xcb_atom_t ping = atom(c, "_NET_WM_PING");
  xcb_flush(c);

  std::unordered_map<uint32_t, std::pair<int64_t, int64_t>> sent;  // number -> wall, steady
  uint32_t number = 1;
  int64_t next = steadyNs();
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (;;) {
    const int64_t now = steadyNs();
    if (now >= next) {
      xcb_client_message_event_t e{};
      e.response_type = XCB_CLIENT_MESSAGE;
      e.format = 32;
      e.window = window;
      e.type = protocols;
      e.data.data32[0] = ping;
      e.data.data32[1] = number;  // the timestamp field, echoed back
      e.data.data32[2] = window;
      sent[number] = {wallNs(), now};
      ++number;
      xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
      xcb_flush(c);
      next += int64_t(interval) * 1000000;
      if (next < now) next = now + int64_t(interval) * 1000000;
    }
    const int wait = int((next - steadyNs()) / 1000000) + 1;
    if (poll(fds, 2, wait < 0 ? 0 : wait) < 0 && errno != EINTR) return 1;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      if (read(0, buffer, sizeof buffer) <= 0) return 0;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (m->type == protocols && m->data.data32[0] == ping) {
          const auto found = sent.find(m->data.data32[1]);
          if (found != sent.end()) {
            printf("%lld %.2f\n", static_cast<long long>(found->second.first),
                   double(steadyNs() - found->second.second) / 1e6);
            sent.erase(found);
          }
        }
      } else if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY &&
                 reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window) {
        free(event);
        return 0;
      }
      free(event);
    }
    if (xcb_connection_has_error(c)) return 0;
  }
}
