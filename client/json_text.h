#pragma once
// Reads a JSON text from outside; false (and `root` unchanged in meaning) when
// it does not parse.

#include <json/value.h>

#include <string>

bool parseJsonText(const std::string& text, Json::Value& root);
