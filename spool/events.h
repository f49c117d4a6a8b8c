// events: the deferred part of the flag and exec events of received files.
//
// A session keeps its deferred items in a deferred_events list: new items
// go in front, and an item equal in type and text to a listed one is not
// added again (event_add), so a command produced for several files of one
// session runs once. event_run_delayed runs the items newest first ('e':
// "Running %s" and the command through run_cmd; 'f': "Creating %s" and the
// flag file) and empties the list. touch_flag creates a flag file, or sets
// the times of an existing one to now.
#pragma once

#include <forward_list>
#include <string>

namespace mavex::spool {

struct deferred_event {
    char type = 'e';  // 'e' run the text as a command, 'f' create the flag file it names
    std::string text;
};

using deferred_events = std::forward_list<deferred_event>;

void event_add(deferred_events& list, char type, const std::string& text);
void event_run_delayed(deferred_events& list);
void touch_flag(const char* path);

}  // namespace mavex::spool
