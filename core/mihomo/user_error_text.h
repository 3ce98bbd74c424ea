#pragma once

#include <exception>

#include <QString>

namespace zelk {

// What the user reads about a failure of the connection path: the message in
// the UI language, never an exception's class name, its cause chain or raw
// core output (those stay in the connection log). Known fixed messages of the
// core control are translated; a core that exited at start-up is named with
// the last message it printed; any other message is shown as it came.
QString userErrorText(const std::exception_ptr& error);

// userErrorText, after the failure's whole text (class and causes included)
// went to the connection log as "<context>: <text>".
QString loggedUserErrorText(const std::exception_ptr& error, const QString& context);

// The same for the text a failure left in the core state (an exception's
// whole text, as the supervisor records it).
QString userFailureText(const QString& failureText);

// A failure's whole text for the connection log, which the user reads in the
// UI language: the class and the causes stay, a known message of the core
// control is translated.
QString logFailureText(const QString& failureText);

// "<node> is not answering": the reason shown when traffic stops getting
// through the selected node.
QString nodeNotAnsweringText(const QString& nodeName);

}  // namespace zelk
