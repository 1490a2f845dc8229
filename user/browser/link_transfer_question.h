#pragma once
// A transfer asked for through a push-service session runs only once the
// user agrees to it: only a link opens such a session, and any web site can
// make a link, so whoever speaks in it is no page the user opened. The
// question travels on the command bus (SHOW_LINK_TRANSFER_QUESTION, answered
// "yes" or "no" under "dialogresult") and says who asks (the push service's
// host; the site that made the link is not known), what (the direction and
// the files the request names) and where (a download's destination folders,
// the folders an upload reads from, and the server and account the files
// go to or come from). The user interface asks it; without a
// screen the answer is that of a closed window: no.

#include <json/value.h>

#include <string>
#include <vector>

#include "foundation/module/user_command_message.h"
#include "requests/transfer_direction.h"
#include "user/messaging/link_question_keys.h"
#include "user/messaging/session_message.h"

namespace link_question {

// The question's parameters: link_question_keys.h. The files:
// user_command_params::kFileList. Originator, session and the transfer
// configuration as the injection warnings carry them.

// What the request will do, put as the question; `json` is the flat request
// with its "transferConfig" (direction decided).
UserCommandMessage make(const MessagingService::SessionMessage& request, const Json::Value& json,
                        TransferDirection direction);

// Sets kServers and kAccount of `question` from the flat request `json`: the
// host of every server its "servers" and "url_list" name, in their order,
// and its "user".
void setWhere(UserCommandMessage& question, const Json::Value& json);

}  // namespace link_question
