// Usage text for procedural modules, which hold no Tools object: shows the
// running executable's usage text.  Returns 0, or -1 when it could not.
#pragma once

int Usage();
