#pragma once
// The lesson rig's side of the fake web service: what the rig's scripted
// pages report and what they are told to do.
//
//   a=rigCall&who=U&page=P&fn=F&args=A   a page's call (A: JSON array) joins the call log
//   a=rigCalls[&who=U][&page=P]          the call log, a JSON array of {who,page,fn,args}
//   a=rigPush&who=U&page=P&cmd=C         queues a command for that page of that user
//   a=rigNext&who=U&page=P               {"cmd":C} with the next queued command, or ""
//   a=rigBoxAnswer&pattern=T&button=N    boxes whose text holds T are answered with N
//   a=rigBox&text=T                      {"button":N}, 0 when no pattern matches
//   a=rigHold&key=K                      answers (a script) once a=rigRelease&key=K
//                                        came, or after 20 s
//
// U is the user id the page got from the program ("portal" "getPara").
// Every answer lets any origin read it: the program's local pages (file:)
// call these too.

#include <functional>
#include <string>

#include "FakeWeb.h"

namespace fakeweb {

// Serves the actions above on `web`; `onCall` (may be empty) gets each
// logged call as "who page fn args".
void ServeRig(FakeWeb& web, std::function<void(const std::string&)> onCall);

}  // namespace fakeweb
