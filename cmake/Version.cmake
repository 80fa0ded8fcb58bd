# The launcher's version, written here and nowhere else. The top-level build
# reads this file before project(), so project(VERSION), the generated header
# (config::version, which the page asks for through plugin:app|version), the
# packages and their changelog all follow a change here. frontend/package.json
# holds no version: the package is private, never published, and the page shows
# the launcher's own.
set(TANVO_VERSION "0.2.36")
