// What open_url and open_path hand to the system's opener. The page shows
// text from outside (announcements, transcripts, remote previews), so the
// two commands open only what a user would click knowingly: web links,
// and existing files and folders, never a program.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_desktop::open_target {

// The URL's canonical form when it is an http or https URL (after
// WHATWG parsing); otherwise INTERNAL.
kovra_core::Result<std::string> web_url(std::string_view text);

// A file URI for an existing absolute path. A folder opens itself; an
// executable file, a script ("#!"), a desktop entry or a file whose content
// type runs when opened (a Java archive, a Windows program) opens the folder
// that holds it instead. A relative or missing path is INTERNAL.
kovra_core::Result<std::string> path_uri(std::string_view path);

// "file://" and the path with every byte other than unreserved characters
// and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace kovra_desktop::open_target
