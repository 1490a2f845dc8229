/*
 * Keeps the live sessions in a map by id, guarded by one mutex. The removing methods move sessions
 * out of the map into a local declared before the lock, so a session whose last reference this was
 * is destroyed after unlocking. The finders hand out shared pointers, so a session found stays
 * usable even if another thread removes it meanwhile.
 */
#include "framework/link/session_controller.h"

#include <stdexcept>

#include "framework/process/random_uuid.h"

std::shared_ptr<ISession> SessionController::createSession(std::weak_ptr<IClientConnection> connection,
                                                           const std::string& name) {
  // Built before the lock is taken, as the constructor may look up and join the event bus. If it
  // throws, no session is entered.
  auto session = std::make_shared<Session>(randomUuid(), name, std::move(connection));
  addSession(session);
  return session;
}

void SessionController::addSession(std::shared_ptr<ISession> session) {
  if (!session) throw std::invalid_argument("session pointer is null");
  // Read while `session` still holds the pointer, which the emplace below moves away.
  const SessionId id = session->getId();
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.emplace(id, std::move(session));
}

void SessionController::removeSession(const SessionId& id) {
  std::shared_ptr<ISession> released;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  released = std::move(found->second);
  sessions_.erase(found);
  // `released` is destroyed after the lock is given back (declared first).
}

void SessionController::removeSessionsByName(const std::string& name) {
  std::vector<std::shared_ptr<ISession>> released;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second && it->second->getName() == name) {
      released.push_back(std::move(it->second));
      // erase answers the following element, so the walk goes on without touching the removed one.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionController::removeAllSessions() {
  std::map<SessionId, std::shared_ptr<ISession>> released;
  std::lock_guard<std::mutex> lock(mutex_);
  // Swapping empties the map in one step, however many sessions it holds.
  released.swap(sessions_);
}

std::vector<std::shared_ptr<ISession>> SessionController::findSessionsByName(const std::string& name) {
  std::vector<std::shared_ptr<ISession>> found;
  std::lock_guard<std::mutex> lock(mutex_);
  // Names need not be unique, so the whole map is walked.
  for (const auto& [id, session] : sessions_) {
    if (session && session->getName() == name) found.push_back(session);
  }
  return found;
}

std::shared_ptr<ISession> SessionController::findSession(const SessionId& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}
