#!/usr/bin/env python3
"""Checks the documentation against the tree and the built lockhost.

    check_docs.py --lockhost PATH --source DIR
    check_docs.py --extract README   (prints the outline list of a README)

The documents are README.md, CONTRIBUTING.md, bench/README.md and docs/*.md.
The check fails, naming file and line, when

- a heading or a command of the README as it was before its reference moved
  out (fixtures/readme_outline.txt, made with --extract) is in none of them;
- a relative link or #anchor in them leads nowhere (anchors as GitHub makes
  them: lower case, blanks to "-", punctuation dropped), or the README lost
  its link to the exit codes, to what its two commands change on the machine
  or to the security defaults;
- a lockhost command shown with its output ("$ build/bin/lockhost ...")
  prints something else now; source line numbers (":123" after a source path)
  and log times are masked, and so are the times of runs on the real clock;
  a line "..." stands for any number of lines;
- docs/lockhost.md lacks a subcommand, an option, an exit code or a script
  command that `lockhost --help` prints;
- the datapoint types' table of docs/installation.md is not the list lockhost
  gives for an unknown type, or the end behaviours' table of docs/lockhost.md
  not the list it gives for an unknown "end";
- docs/architecture.md names a path that does not exist, or a class, member
  or signal that no header of host/, server/ or tools/ declares;
- docs/lock-graph.dot is not what `lockhost graph` prints for the example
  (scripts/lock-graph.sh writes it and the picture).
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

FENCE = re.compile(r'^(\s*)(```+|~~~+)\s*([\w+-]*)\s*$')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
LINK = re.compile(r'!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
CODE_SPAN = re.compile(r'(`+)(.+?)\1', re.S)
LOG_RECORD = re.compile(r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ')
SOURCE_LINE = re.compile(r'\b((?:server|host|tools)/[\w./-]*\w):\d+')
REAL_CLOCK_TIME = re.compile(r'\+\d+\.\d{3}s\b')
REAL_CLOCK_MS = re.compile(r'"t_ms":\d+')
# Commands of an inline code span that the outline keeps.
INLINE_COMMAND = re.compile(r'^(bash|lockhost|build/bin/lockhost|taskset|cmake|ctest|explain|bench_\w+) ')
# First words of the lines of a plain block that shows commands without "$ ".
COMMAND_WORDS = ('lockhost', 'build/bin/', 'build-bench/bin/', 'bash', 'cmake', 'ctest', 'sudo', 'systemctl',
                 'journalctl', 'knxd', 'knxtool')
# Links the README must keep: lockhost's exit codes, what the two commands
# change on the machine, and the security defaults.
README_LINKS = (('docs/lockhost.md#exit-codes', "lockhost's exit codes"),
                ('CONTRIBUTING.md#what-the-two-commands-change-on-the-machine', 'what the two commands change'),
                ('docs/lockhost.md#security-defaults', 'the security defaults'))


class Document:
    """A Markdown file cut into prose lines and fenced blocks."""

    def __init__(self, path, name):
        self.path = path
        self.name = name
        with open(path, encoding='utf-8') as f:
            self.lines = f.read().split('\n')
        self.blocks = []     # (first line number, language, lines)
        self.prose = []      # (line number, text) outside fences
        self.headings = []   # (line number, level, text)
        block = None
        for number, line in enumerate(self.lines, 1):
            fence = FENCE.match(line)
            if block is not None:
                if fence and fence.group(2)[0] == block[3][0] and len(fence.group(2)) >= len(block[3]) \
                        and not fence.group(3):
                    self.blocks.append(block[:3])
                    block = None
                else:
                    block[2].append(line)
                continue
            if fence:
                block = (number + 1, fence.group(3), [], fence.group(2))
                continue
            self.prose.append((number, line))
            heading = HEADING.match(line)
            if heading:
                self.headings.append((number, len(heading.group(1)), heading.group(2)))
        if block is not None:
            self.blocks.append(block[:3])

    def links(self):
        """(line number, target) of each link and picture outside code, also where the text wraps."""
        numbers = [number for number, _ in self.prose]
        text = '\n'.join(line for _, line in self.prose)
        # Code spans become blanks of the same length, so offsets keep their lines.
        text = CODE_SPAN.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)
        result = []
        for match in LINK.finditer(text):
            result.append((numbers[text.count('\n', 0, match.start())], match.group(2)))
        return result

    def anchors(self):
        seen = {}
        result = set()
        for _, _, text in self.headings:
            base = slug(text)
            count = seen.get(base, 0)
            seen[base] = count + 1
            result.add(base if count == 0 else '%s-%d' % (base, count))
        return result

    def section(self, title):
        """The prose lines under the heading `title`, up to the next heading of its level or above."""
        result = []
        level = None
        for number, line in self.prose:
            heading = HEADING.match(line)
            if heading and level is not None and len(heading.group(1)) <= level:
                break
            if level is not None:
                result.append((number, line))
            elif heading and heading.group(2) == title:
                level = len(heading.group(1))
        return result if level is not None else None


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = LINK.sub(lambda m: m.group(1), heading)
    text = text.replace('`', '')
    text = re.sub(r'<[^>]+>', '', text)
    text = text.strip().lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def normalized(text):
    return ' '.join(text.split())


def table_first_cells(lines):
    """The code spans of the first cell of each table row, or the cell itself when it has none."""
    cells = []
    for number, line in lines:
        stripped = line.strip()
        if not stripped.startswith('|') or re.match(r'^\|[\s|:-]+\|$', stripped):
            continue
        first = re.split(r'(?<!\\)\|', stripped[1:], 1)[0].replace('\\|', '|')
        spans = [match.group(2).strip() for match in CODE_SPAN.finditer(first)]
        cells.extend((number, span) for span in (spans or [first.strip()]))
    return cells


# -- the outline of a README: its headings and the commands it shows --

def extract_outline(document):
    entries = []
    for _, _, text in document.headings:
        entries.append('heading: ' + text)
    for _, language, lines in document.blocks:
        if language not in ('', 'sh', 'console'):
            continue
        shown = [line for line in lines if line.startswith('$ ')]
        if shown:
            entries.extend('command: ' + line[2:].strip() for line in shown)
            continue
        commands = [line for line in lines if line.strip() and not line.lstrip().startswith('#')]
        if language == 'sh' or (commands and all(line.startswith(COMMAND_WORDS) for line in commands)):
            for line in commands:
                entries.append('command: ' + re.sub(r'\s+#\s.*$', '', line).strip())
    prose = '\n'.join(line for _, line in document.prose)
    for match in CODE_SPAN.finditer(prose):
        span = normalized(match.group(2))
        if INLINE_COMMAND.match(span):
            entries.append('command: ' + span)
    result = []
    for entry in entries:
        if entry not in result:
            result.append(entry)
    return result


class Checker:
    def __init__(self, source, lockhost):
        self.source = source
        self.lockhost = lockhost
        self.failures = []
        names = ['README.md', 'CONTRIBUTING.md', os.path.join('bench', 'README.md')]
        docs = os.path.join(source, 'docs')
        names += sorted(os.path.join('docs', name) for name in os.listdir(docs) if name.endswith('.md'))
        self.documents = [Document(os.path.join(source, name), name) for name in names
                          if os.path.exists(os.path.join(source, name))]
        self.by_path = {os.path.normpath(d.path): d for d in self.documents}

    def fail(self, where, message):
        self.failures.append('%s: %s' % (where, message))

    def document(self, name):
        return self.by_path.get(os.path.normpath(os.path.join(self.source, name)))

    # every heading and command of the earlier README is still somewhere
    def check_outline(self, fixture):
        headings = {text for d in self.documents for _, _, text in d.headings}
        everything = normalized('\n'.join('\n'.join(d.lines) for d in self.documents))
        with open(fixture, encoding='utf-8') as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip('\n')
                if not line or line.startswith('#'):
                    continue
                kind, _, text = line.partition(': ')
                where = '%s:%d' % (os.path.relpath(fixture, self.source), number)
                if kind == 'heading':
                    if text not in headings:
                        self.fail(where, 'no document has the heading "%s" any more' % text)
                elif kind == 'command':
                    if normalized(text) not in everything:
                        self.fail(where, 'no document shows the command `%s` any more' % text)
                else:
                    self.fail(where, 'unknown entry "%s"' % line)

    # every relative link and anchor leads somewhere
    def check_links(self):
        for document in self.documents:
            base = os.path.dirname(document.path)
            for number, target in document.links():
                if re.match(r'^[a-z][a-z0-9+.-]*:', target):
                    continue
                where = '%s:%d' % (document.name, number)
                path, _, anchor = target.partition('#')
                full = os.path.normpath(os.path.join(base, path)) if path else os.path.normpath(document.path)
                if not os.path.exists(full):
                    self.fail(where, 'the link target "%s" does not exist' % target)
                    continue
                if not anchor:
                    continue
                linked = self.by_path.get(full)
                if linked is None and full.endswith('.md'):
                    linked = Document(full, os.path.relpath(full, self.source))
                if linked is None:
                    self.fail(where, 'the link "%s" has an anchor, but its target is no Markdown file' % target)
                elif anchor not in linked.anchors():
                    self.fail(where, 'the anchor "#%s" is no heading of %s' % (anchor, linked.name))

    # what a newcomer must reach in one click from the README
    def check_readme_links(self):
        readme = self.document('README.md')
        if readme is None:
            self.fail('README.md', 'missing')
            return
        targets = {target for _, target in readme.links()}
        for target, what in README_LINKS:
            if target not in targets:
                self.fail('README.md', 'no link to %s (%s)' % (what, target))

    # the outputs shown are what lockhost prints
    def check_samples(self):
        for document in self.documents:
            for first, language, lines in document.blocks:
                if language not in ('', 'console', 'text'):
                    continue
                self.check_sample_block(document, first, lines)

    def check_sample_block(self, document, first, lines):
        commands = []   # (line number, command, expected lines)
        for offset, line in enumerate(lines):
            if line.startswith('$ '):
                commands.append((first + offset, line[2:].strip(), []))
            elif commands:
                commands[-1][2].append(line)
        last_exit = None
        for number, command, expected in commands:
            where = '%s:%d' % (document.name, number)
            while expected and not expected[-1].strip():
                expected.pop()
            if command == 'echo $?':
                if last_exit is None:
                    self.fail(where, '"echo $?" follows no lockhost command that was run')
                elif expected != [str(last_exit)]:
                    self.fail(where, 'the exit code shown is %s, lockhost gave %d' % (' / '.join(expected), last_exit))
                continue
            last_exit = None
            words = shlex.split(command)
            if not words or words[0] not in ('lockhost', 'build/bin/lockhost'):
                continue
            if '--knx' in words:
                continue   # needs a bus
            last_exit = self.run_sample(where, words, expected)

    def run_sample(self, where, words, expected):
        if any(word in ('|', '<', '2>', '2>&1', '&&', ';') for word in words):
            self.fail(where, 'the docs test can only run a lockhost command with "> FILE"')
            return None
        redirected = False
        if '>' in words:
            at = words.index('>')
            if at != len(words) - 2:
                self.fail(where, '"> FILE" must end the command')
                return None
            words = words[:at]
            redirected = True
        try:
            # Standard output is captured also where the command sends it to a file.
            run = subprocess.run([self.lockhost] + words[1:], cwd=self.source, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120)
        except subprocess.TimeoutExpired:
            self.fail(where, 'lockhost did not end within 120 s')
            return None
        real_clock = not any(word in ('check', 'graph', 'explain', 'import') for word in words[1:])
        out = self.masked(split_lines(run.stdout), real_clock)
        err = self.masked(split_lines(run.stderr), real_clock)
        shown = self.masked(expected, real_clock)
        if redirected or not out:
            if not matches(shown, err):
                self.fail(where, differs('standard error', shown, err, run.returncode))
            return run.returncode
        records = [line for line in shown if line.startswith("<time> ")]
        results = [line for line in shown if line not in records]
        if not matches(results, out):
            self.fail(where, differs('standard output', results, out, run.returncode))
        rest = iter(err)
        if not all(any(record == line for line in rest) for record in records):
            self.fail(where, differs('standard error (the records shown, in this order)', records, err,
                                     run.returncode))
        return run.returncode

    @staticmethod
    def masked(lines, real_clock):
        result = []
        for line in lines:
            line = LOG_RECORD.sub('<time> ', line)
            line = SOURCE_LINE.sub(r'\1:<line>', line)
            if real_clock:
                line = REAL_CLOCK_TIME.sub('+<t>s', line)
                line = REAL_CLOCK_MS.sub('"t_ms":<t>', line)
            result.append(line)
        return result

    # docs/lockhost.md names everything --help names
    def check_help(self):
        reference = self.document(os.path.join('docs', 'lockhost.md'))
        if reference is None:
            self.fail('docs/lockhost.md', 'missing')
            return
        run = subprocess.run([self.lockhost, '--help'], capture_output=True, timeout=60, cwd=self.source)
        if run.returncode != 0:
            self.fail('lockhost --help', 'exit code %d' % run.returncode)
            return
        text = run.stdout.decode('utf-8')
        subcommands, options, codes, script = parse_help(text)
        if not subcommands or not options or not codes or not script:
            self.fail('lockhost --help', 'the docs test cannot read the help any more:\n' + text)
            return
        for title, wanted, what in (('Subcommands', subcommands, 'subcommand'), ('Options', options, 'option'),
                                    ('Exit codes', codes, 'exit code'), ('Scripts', script, 'script command')):
            section = reference.section(title)
            if section is None:
                self.fail('docs/lockhost.md', 'no section "%s"' % title)
                continue
            cells = [cell for _, cell in table_first_cells(section)]
            words = {word for cell in cells for word in re.split(r'[\s,|]+', cell) if word}
            for name in wanted:
                if name not in words and name not in cells:
                    self.fail('docs/lockhost.md', 'the table of "%s" lacks the %s `%s` that lockhost --help prints'
                              % (title, what, name))

    # the datapoint types' table in docs/installation.md lists what the types' table in host/knx holds
    def check_datapoint_types(self):
        fixture = os.path.join('tests', 'tools', 'lockhost', 'fixtures', 'knx_bad_field.json')
        supported = self.listed_by_check(fixture, r'\(supported: ([^)]*)\)', 'supported datapoint types')
        rows = self.table_cells(os.path.join('docs', 'installation.md'), 'KNX addresses and datapoint types')
        if supported is None or rows is None:
            return
        supported = [part.replace('-', '..') for part in supported]
        rows = [cell for cell in rows if cell != 'DPT']
        if rows != supported:
            self.fail('docs/installation.md', 'the datapoint types\' table lists %s; lockhost supports %s'
                      % (', '.join(rows), ', '.join(supported)))

    # the end behaviours' table of docs/lockhost.md lists what lockhost reads
    def check_end_behaviours(self):
        with tempfile.TemporaryDirectory() as folder:
            installation = os.path.join(folder, 'held.json')
            with open(installation, 'w', encoding='utf-8') as f:
                f.write('{"items": [{"id": "a", "value": "0", "held": {"end": "?"}}], "elements": []}')
            names = self.listed_by_check(installation, r'"end" must be one of (.*)$', 'end behaviours')
        rows = self.table_cells(os.path.join('docs', 'lockhost.md'), 'Held locks')
        if names is None or rows is None:
            return
        rows = [cell for cell in rows if re.fullmatch(r'[a-z_]+', cell)]
        if rows != names:
            self.fail('docs/lockhost.md', 'the end behaviours\' table lists %s; lockhost reads %s'
                      % (', '.join(rows), ', '.join(names)))

    def table_cells(self, name, title):
        """The first cells of the tables under a heading of a page, or None, with the fault, when it has none."""
        document = self.document(name)
        section = document.section(title) if document else None
        if section is None:
            self.fail(name, 'no section "%s"' % title)
            return None
        return [cell for _, cell in table_first_cells(section)]

    def listed_by_check(self, installation, pattern, what):
        """The list that `lockhost check` prints for a bad installation, split at its commas, or None."""
        run = subprocess.run([self.lockhost, 'check', '--installation', installation], capture_output=True,
                             timeout=60, cwd=self.source)
        found = re.search(pattern, (run.stdout + run.stderr).decode('utf-8', 'replace'), re.M)
        if not found:
            self.fail('lockhost check', 'names no %s for %s' % (what, installation))
            return None
        return found.group(1).split(', ')

    # every path and class the architecture map names is in the tree
    def check_architecture(self):
        page = self.document(os.path.join('docs', 'architecture.md'))
        if page is None:
            self.fail('docs/architecture.md', 'missing')
            return
        headers = {}
        for top in ('host', 'server', 'tools'):
            for folder, _, files in os.walk(os.path.join(self.source, top)):
                for name in files:
                    if name.endswith('.h'):
                        with open(os.path.join(folder, name), encoding='utf-8') as f:
                            headers[os.path.join(folder, name)] = f.read()
        everything = '\n'.join(headers.values())
        for number, line in page.prose:
            for match in CODE_SPAN.finditer(line):
                span = match.group(2).strip()
                where = 'docs/architecture.md:%d' % number
                if '/' in span and ' ' not in span:
                    if not os.path.exists(os.path.join(self.source, span)):
                        self.fail(where, 'no such path `%s`' % span)
                elif '::' in span or re.fullmatch(r'\w+_t', span):
                    self.check_class(where, span, headers)
                elif re.fullmatch(r'[a-z]+[A-Z]\w*', span):
                    if not re.search(r'\b%s\b' % span, everything):
                        self.fail(where, 'no header declares `%s`' % span)

    def check_class(self, where, name, headers):
        """A class a header declares, in its namespaces, with the member the name may end with."""
        parts = name.split('::')
        # The class is the last part ending in _t, else the last part; what follows it is a member.
        at = max((i for i, part in enumerate(parts) if part.endswith('_t')), default=len(parts) - 1)
        declaration = re.compile(r'\b(?:class|struct)\s+(?:\w+_EXPORT\s+)?%s\b(?!\s*;)' % re.escape(parts[at]))
        for text in headers.values():
            if declaration.search(text) and all(re.search(r'\bnamespace\s+%s\b' % ns, text) for ns in parts[:at]) \
                    and all(re.search(r'\b%s\b' % member, text) for member in parts[at + 1:]):
                return
        self.fail(where, 'no header declares `%s`' % name)

    # the committed graph is what lockhost draws now
    def check_graph(self):
        dot = os.path.join(self.source, 'docs', 'lock-graph.dot')
        run = subprocess.run([self.lockhost, 'graph', '--installation', 'examples/installation.json'],
                             capture_output=True, timeout=60, cwd=self.source)
        if run.returncode != 0:
            self.fail('lockhost graph', 'exit code %d: %s' % (run.returncode, run.stderr.decode('utf-8', 'replace')))
            return
        try:
            with open(dot, 'rb') as f:
                committed = f.read()
        except OSError as error:
            self.fail('docs/lock-graph.dot', str(error))
            return
        if committed != run.stdout:
            self.fail('docs/lock-graph.dot', 'differs from what `lockhost graph --installation '
                      'examples/installation.json` prints; run bash scripts/lock-graph.sh')


def parse_help(text):
    """The subcommands, options, exit codes and script commands that lockhost --help names."""
    subcommands, options, codes, script = [], [], [], []
    part = 'top'
    for line in text.split('\n'):
        if re.match(r'^[A-Z][\w ]*:$', line):
            part = line[:-1]
            continue
        if part == 'top':
            match = re.match(r'^  ([a-z][\w-]*)(?: [A-Z_]+)*\s{2,}\S', line)
            if match:
                subcommands.append(match.group(1))
        elif part == 'Options':
            match = re.match(r'^  (-\w)?(?:, )?(--[\w-]+)?', line)
            if match:
                options.extend(name for name in match.groups() if name)
        elif part == 'Exit codes':
            match = re.match(r'^  (\d+(?:, \d+)*)\s{2,}\S', line)
            if match:
                codes.extend(match.group(1).split(', '))
    listed = re.search(r'script commands\s*\(([^()]*)\)', normalized(text))
    if listed:
        script = [entry.strip().split()[0] for entry in listed.group(1).split(', ') if entry.strip()]
    return subcommands, options, codes, script


def split_lines(data):
    lines = data.decode('utf-8', 'replace').split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    return lines


def matches(expected, actual):
    """Whether actual equals expected, where a line "..." stands for any number of lines."""
    def at(i, j):
        if i == len(expected):
            return j == len(actual)
        if expected[i] == '...':
            return any(at(i + 1, k) for k in range(j, len(actual) + 1))
        return j < len(actual) and expected[i] == actual[j] and at(i + 1, j + 1)
    return at(0, 0)


def differs(stream, expected, actual, code):
    return ('%s differs (exit code %d)\n--- shown\n%s\n--- printed now\n%s'
            % (stream, code, '\n'.join(expected), '\n'.join(actual)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--lockhost')
    parser.add_argument('--source')
    parser.add_argument('--extract', metavar='README')
    arguments = parser.parse_args()
    if arguments.extract:
        for entry in extract_outline(Document(arguments.extract, arguments.extract)):
            print(entry)
        return 0
    if not arguments.lockhost or not arguments.source:
        parser.error('--lockhost and --source are needed')
    checker = Checker(os.path.abspath(arguments.source), os.path.abspath(arguments.lockhost))
    checker.check_outline(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fixtures', 'readme_outline.txt'))
    checker.check_links()
    checker.check_readme_links()
    checker.check_samples()
    checker.check_help()
    checker.check_datapoint_types()
    checker.check_end_behaviours()
    checker.check_architecture()
    checker.check_graph()
    for failure in checker.failures:
        print(failure, file=sys.stderr)
    if checker.failures:
        print('%d fault(s) in the documentation' % len(checker.failures), file=sys.stderr)
        return 1
    print('documentation: %d files checked' % len(checker.documents))
    return 0


if __name__ == '__main__':
    sys.exit(main())
