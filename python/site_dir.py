"""Prints where the interpreter looks for packages of PREFIX, under it."""
import os
import site
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
# The interpreter's own site directories (Debian's dist-packages among them).
for path in site.getsitepackages():
    if os.path.normpath(path).startswith(prefix + os.sep):
        print(os.path.relpath(path, prefix))
        break
else:
    vars = {"base": prefix, "platbase": prefix}
    print(os.path.relpath(sysconfig.get_path("platlib", "posix_prefix", vars), prefix))
