#!/usr/bin/env python3
"""manpage.py USAGE_JSON OUT: writes the agent's man page (section 8) from its JSON usage."""
import json
import sys


def roff(text):
    text = text.replace("\\", "\\\\").replace("-", "\\-")
    lines = []
    for line in text.splitlines() or [""]:
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def main():
    usage = json.load(open(sys.argv[1], encoding="utf-8"))
    name, version = usage["name"], usage["version"]
    out = [
        '.TH "%s" 8 "" "%s %s" "System Administration"' % (name.upper(), name, version),
        ".SH NAME",
        "%s \\- capture MongoDB traffic and report query metrics" % roff(name),
        ".SH SYNOPSIS",
        ".B %s" % roff(name),
        "[\\fIOPTIONS\\fR]",
        ".SH DESCRIPTION",
        roff("%s watches the MongoDB traffic of this host passively, pairs requests with replies and "
             "turns them into query metrics, digests and samples. Every option may be given on the command "
             "line (--name value), in the configuration file /etc/quillstream/%s.conf (a JSON object of "
             "option names and values) or in the environment (QS_NAME)." % (name, name)),
        ".SH OPTIONS",
    ]
    for o in usage["options"]:
        out.append(".TP")
        default = o.get("default", "")
        out.append("\\fB\\-\\-%s\\fR%s" % (roff(o["name"]), " (default: %s)" % roff(default) if default else ""))
        out.append(roff(o.get("description", "")))
    out += [
        ".SH FILES",
        ".TP",
        "/etc/quillstream/%s.conf" % roff(name),
        "The configuration file.",
        ".TP",
        "/usr/lib/%s/qs\\-dump" % roff(name),
        "The capture helper, carrying CAP_NET_RAW and CAP_NET_ADMIN.",
        ".SH EXIT STATUS",
        "0 orderly end; 1 a fatal error; 2 a task failed too often; 3 no API token; 4 a bad proxy; "
        "5 another instance is running; 7 no configuration from the API; 9 missing privileges; "
        "125 an unexpected failure at start\\-up.",
    ]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
