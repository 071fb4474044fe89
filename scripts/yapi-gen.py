#!/usr/bin/env python3
"""Schema code generator: records, enumerations, visitors and event senders.

Usage:
    yapi-gen.py [--generate MODULE]... [--list-outputs] [-o HEADER_DIR]
                [--source-dir SOURCE_DIR] [--no-common] SCHEMA.json...

Every schema file given is loaded (so that types of other modules can be
referred to); code is written for the modules named with --generate, or for
all of them when none is named.  --list-outputs prints the paths that would be
written (one per line) and writes nothing.

Outputs, per module M (built-in: "yapi-builtin-types", "yapi-builtin-visit"):
    yapi-types-M.h / .cc     enumerations, records, name tables, free routines
    yapi-visit-M.h / .cc     visit_type_* functions
    yapi-events-M.h / .cc    event senders (only when M has senders)
    yapi-introspect-M.h      a table of every generated type, referring to the
                             generated symbols (for the schema checks in tests)
and, unless --no-common is given, yapi-introspect.h (the row types of those
tables).  Headers include each other as "yapi/<name>.h".

Schema description format
-------------------------
One JSON file per module.  The top level is an object:

    {
      "module": "sockets",            name of the module
      "include": ["common"],          modules whose types this one uses
      "event-numbering": {...},       optional, see Events below
      "definitions": [ ... ]          the types, in schema order
    }

Each definition is an object whose first key says its kind:

  {"enum": "Name", "prefix": "PREFIX", "data": ["a", "b-c"]}
      Enumeration.  The prefix is always given explicitly.  Constants are
      PREFIX_<NAME>, NAME being the value name in upper case with every
      character other than a letter or digit turned into "_", then
      PREFIX__MAX.  "defined-in": "header.h" marks an enumeration whose C type
      exists already (YType); only its name table and visitor are generated,
      with static_asserts that the existing constants agree.

  {"struct": "Name", "base": "BaseRecord", "data": MEMBERS}
      Record.  "base" is optional; the base's fields come first.

  {"union": "Name", "base": "Record" or MEMBERS, "discriminator": "key",
   "data": {"value": "BranchRecord", ...}}
      Flat union.  An inline base (MEMBERS) becomes the implicit record
      y_obj_<Name>_base.  Every value of the discriminator's enumeration must
      have a branch.

  {"union": "Name", "kind-prefix": "PREFIX", "data": {"branch": "Type", ...}}
      Simple union (no discriminator).  Its enumeration <Name>Kind (prefix as
      given) and one wrapper y_obj_<Type>_wrapper {data} per branch type.

  {"alternate": "Name", "data": {"branch": "Type" or ["Element"], ...}}
      Alternate.  The tag of each branch follows from its type: a record
      YTYPE_YDICT, str or an enumeration YTYPE_YSTRING, null YTYPE_YNULL,
      an integer or number YTYPE_YNUM, bool YTYPE_YBOOL, a list YTYPE_YLIST.

  {"list": "Element"}
      The list type <Element>List ("str" gives strList).  A list type is
      generated in the module that lists it.

  {"command": "name", "data": MEMBERS}
      The arguments y_obj_<name>_arg of a management command (members visitor
      only).

  {"event": "NAME", "data": MEMBERS, "sender": true}
      An event with payload y_obj_<NAME>_arg and, when "sender" is true, the
      sender yapi_event_send_<name>().

MEMBERS is an object of key -> type in order.  A key starting with "*" is
optional (the "*" is not part of the key).  A type is the name of a built-in
scalar (str, int, int8, int16, int32, int64, uint8, uint16, uint32, uint64,
size, bool, number, any, null), of a schema type, or ["Element"] for the list
of Element.

Names: a field is its key with "-" turned into "_"; a field that is a
reserved word (the RESERVED set below: C++ keywords and platform macro names)
gets the prefix "y_".  Union branch fields are named the same way from the
value or branch name.

Events: the "event-numbering" object {"enum": "YAPIEvent", "prefix":
"YAPI_EVENT", "data": [...every event name...]} gives the global numbering of
events; it is emitted in the types header of the module that declares it and
is not one of that module's enumerations.  Senders pass the event's number
from it.
"""

import argparse
import json
import os
import re
import sys

# C++ keywords and alternative tokens, plus names that the platform defines as
# macros (errno, unix, linux, i386, mips, sparc).
RESERVED = {
    'alignas', 'alignof', 'and', 'and_eq', 'asm', 'auto', 'bitand', 'bitor',
    'bool', 'break', 'case', 'catch', 'char', 'char8_t', 'char16_t',
    'char32_t', 'class', 'compl', 'concept', 'const', 'consteval',
    'constexpr', 'constinit', 'const_cast', 'continue', 'co_await',
    'co_return', 'co_yield', 'decltype', 'default', 'delete', 'do', 'double',
    'dynamic_cast', 'else', 'enum', 'explicit', 'export', 'extern', 'false',
    'float', 'for', 'friend', 'goto', 'if', 'inline', 'int', 'long',
    'mutable', 'namespace', 'new', 'noexcept', 'not', 'not_eq', 'nullptr',
    'operator', 'or', 'or_eq', 'private', 'protected', 'public', 'register',
    'reinterpret_cast', 'requires', 'return', 'short', 'signed', 'sizeof',
    'static', 'static_assert', 'static_cast', 'struct', 'switch', 'template',
    'this', 'thread_local', 'throw', 'true', 'try', 'typedef', 'typeid',
    'typename', 'union', 'unsigned', 'using', 'virtual', 'void', 'volatile',
    'wchar_t', 'while', 'xor', 'xor_eq',
    # platform macros
    'errno', 'unix', 'linux', 'i386', 'mips', 'sparc',
}

# name -> (C type, visit function, alternate tag)
BUILTINS = {
    'str': ('char *', 'visit_type_str', 'YTYPE_YSTRING'),
    'int': ('int64_t', 'visit_type_int', 'YTYPE_YNUM'),
    'int8': ('int8_t', 'visit_type_int8', 'YTYPE_YNUM'),
    'int16': ('int16_t', 'visit_type_int16', 'YTYPE_YNUM'),
    'int32': ('int32_t', 'visit_type_int32', 'YTYPE_YNUM'),
    'int64': ('int64_t', 'visit_type_int64', 'YTYPE_YNUM'),
    'uint8': ('uint8_t', 'visit_type_uint8', 'YTYPE_YNUM'),
    'uint16': ('uint16_t', 'visit_type_uint16', 'YTYPE_YNUM'),
    'uint32': ('uint32_t', 'visit_type_uint32', 'YTYPE_YNUM'),
    'uint64': ('uint64_t', 'visit_type_uint64', 'YTYPE_YNUM'),
    'size': ('uint64_t', 'visit_type_size', 'YTYPE_YNUM'),
    'bool': ('bool', 'visit_type_bool', 'YTYPE_YBOOL'),
    'number': ('double', 'visit_type_number', 'YTYPE_YNUM'),
    'any': ('YObject *', 'visit_type_any', None),
    'null': ('YNull *', 'visit_type_null', 'YTYPE_YNULL'),
}


# Kinds held by value as the record branch of an alternate.
RECORDS = ('struct', 'flat', 'simple')


class SchemaError(Exception):
    pass


def c_name(name):
    """The field (or branch) name of a key."""
    n = name.replace('-', '_')
    if not re.match(r'^[A-Za-z_][A-Za-z0-9_]*$', n):
        raise SchemaError("'%s' gives no valid C name" % name)
    if n in RESERVED:
        n = 'y_' + n
    return n


def enum_const(prefix, value):
    return prefix + '_' + re.sub(r'[^A-Za-z0-9]', '_', value).upper()


def ident(text):
    return re.sub(r'[^A-Za-z0-9]', '_', text)


# --------------------------------------------------------------------------
# The model


class Member:
    def __init__(self, key, typ, optional):
        self.key = key
        self.type = typ          # a type name (lists as "<T>List")
        self.optional = optional
        self.c = c_name(key)


class Type:
    """kind: builtin, enum, struct, implicit, flat, simple, alternate, list."""

    def __init__(self, name, kind, module):
        self.name = name
        self.kind = kind
        self.module = module
        self.members = []        # struct/implicit: own members
        self.base = None         # struct/flat: name of the base record
        self.branches = []       # flat/simple/alternate: [(branch, c, type)]
        self.values = []         # enum
        self.prefix = None       # enum
        self.defined_in = None   # enum of an existing header
        self.element = None      # list element type name
        self.discriminator = None
        self.kind_enum = None    # simple: name of <U>Kind
        self.role = None         # implicit: base, wrapper, command, event


class Event:
    def __init__(self, name, payload, sender, module):
        self.name = name
        self.payload = payload   # name of the implicit record
        self.sender = sender
        self.module = module


class Module:
    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.includes = []
        self.types = []          # generated types, in definition order
        self.events = []
        self.numbering = None    # (enum name, prefix, [event names])

    @property
    def builtin(self):
        return self.name == 'builtin'

    def file(self, what):
        if self.builtin:
            return 'yapi-builtin-' + what
        return 'yapi-%s-%s' % (what, self.name)

    @property
    def senders(self):
        return [e for e in self.events if e.sender]


class Schema:
    def __init__(self):
        self.types = {}
        self.modules = {}
        self.order = []
        for name in BUILTINS:
            self.types[name] = Type(name, 'builtin', None)

    def add(self, t):
        if t.name in self.types:
            raise SchemaError("type '%s' defined twice" % t.name)
        self.types[t.name] = t
        t.module.types.append(t)
        return t

    def get(self, name, where):
        if name not in self.types:
            raise SchemaError("%s: unknown type '%s'" % (where, name))
        return self.types[name]

    # ---- loading

    def load(self, path):
        with open(path, encoding='utf-8') as f:
            data = json.load(f)
        mod = Module(data['module'], path)
        if mod.name in self.modules:
            raise SchemaError("module '%s' loaded twice" % mod.name)
        self.modules[mod.name] = mod
        self.order.append(mod)
        mod.includes = data.get('include', [])
        if 'event-numbering' in data:
            n = data['event-numbering']
            mod.numbering = (n['enum'], n['prefix'], n['data'])
        for d in data['definitions']:
            self.load_definition(mod, d)

    def members(self, spec):
        out = []
        for key, typ in spec.items():
            optional = key.startswith('*')
            if optional:
                key = key[1:]
            if isinstance(typ, list):
                if len(typ) != 1:
                    raise SchemaError("list type of '%s' must name one element" % key)
                typ = typ[0] + 'List'
            out.append(Member(key, typ, optional))
        return out

    def load_definition(self, mod, d):
        kind = next(iter(d))
        name = d[kind]
        if kind == 'enum':
            t = Type(name, 'enum', mod)
            t.prefix = d['prefix']
            t.values = list(d['data'])
            t.defined_in = d.get('defined-in')
            self.add(t)
        elif kind == 'struct':
            t = Type(name, 'struct', mod)
            t.base = d.get('base')
            t.members = self.members(d.get('data', {}))
            self.add(t)
        elif kind == 'union' and 'discriminator' in d:
            t = Type(name, 'flat', mod)
            base = d['base']
            if isinstance(base, dict):
                b = Type('y_obj_%s_base' % name, 'implicit', mod)
                b.role = 'base'
                b.members = self.members(base)
                self.add(b)
                t.base = b.name
            else:
                t.base = base
            t.discriminator = d['discriminator']
            t.branches = [(k, c_name(k), v) for k, v in d['data'].items()]
            self.add(t)
        elif kind == 'union':
            t = Type(name, 'simple', mod)
            kind_enum = Type(name + 'Kind', 'enum', mod)
            kind_enum.prefix = d['kind-prefix']
            kind_enum.values = list(d['data'].keys())
            self.add(kind_enum)
            t.kind_enum = kind_enum.name
            t.branches = []
            for k, v in d['data'].items():
                wname = 'y_obj_%s_wrapper' % v
                if wname not in self.types:
                    w = Type(wname, 'implicit', mod)
                    w.role = 'wrapper'
                    w.members = [Member('data', v, False)]
                    self.add(w)
                t.branches.append((k, c_name(k), wname))
            self.add(t)
        elif kind == 'alternate':
            t = Type(name, 'alternate', mod)
            t.branches = [(k, c_name(k), v[0] + 'List' if isinstance(v, list) else v)
                          for k, v in d['data'].items()]
            self.add(t)
        elif kind == 'list':
            t = Type(name + 'List', 'list', mod)
            t.element = name
            self.add(t)
        elif kind == 'command':
            t = Type('y_obj_%s_arg' % name, 'implicit', mod)
            t.role = 'command'
            t.members = self.members(d.get('data', {}))
            self.add(t)
        elif kind == 'event':
            t = Type('y_obj_%s_arg' % name, 'implicit', mod)
            t.role = 'event'
            t.members = self.members(d.get('data', {}))
            self.add(t)
            mod.events.append(Event(name, t.name, bool(d.get('sender')), mod))
        else:
            raise SchemaError("%s: unknown definition kind '%s'" % (mod.path, kind))

    # ---- checks

    def visible(self, mod):
        """Modules whose types mod may use: itself, builtin and its includes
        (transitively)."""
        seen = []

        def walk(m):
            if m.name in seen:
                return
            seen.append(m.name)
            for inc in m.includes:
                if inc not in self.modules:
                    raise SchemaError("%s: included module '%s' not loaded" % (m.path, inc))
                walk(self.modules[inc])
        walk(mod)
        if 'builtin' in self.modules:
            walk(self.modules['builtin'])
        return seen

    def check(self):
        for mod in self.order:
            vis = self.visible(mod)

            def use(name, where):
                t = self.get(name, where)
                if t.kind != 'builtin' and t.module.name not in vis:
                    raise SchemaError("%s: type '%s' of module '%s' used without including it"
                                      % (where, name, t.module.name))
                return t

            for t in mod.types:
                where = '%s: %s' % (mod.path, t.name)
                for m in t.members:
                    mt = use(m.type, where)
                    if mt.kind == 'implicit':
                        raise SchemaError('%s: member of implicit type' % where)
                if t.base:
                    b = use(t.base, where)
                    if b.kind not in ('struct', 'implicit'):
                        raise SchemaError('%s: base must be a record' % where)
                if t.kind == 'list':
                    e = use(t.element, where)
                    if e.kind == 'implicit' or e.kind == 'list':
                        raise SchemaError('%s: bad list element' % where)
                if t.kind == 'flat':
                    disc = [m for m in self.all_members(t.base) if m.key == t.discriminator]
                    if not disc or disc[0].optional:
                        raise SchemaError('%s: discriminator must be a mandatory base member' % where)
                    e = use(disc[0].type, where)
                    if e.kind != 'enum':
                        raise SchemaError('%s: discriminator must be an enumeration' % where)
                    if [b[0] for b in t.branches] != e.values:
                        raise SchemaError('%s: branches must be the discriminator values in order'
                                          % where)
                    for _, _, bt in t.branches:
                        if use(bt, where).kind != 'struct':
                            raise SchemaError('%s: branch %s is not a record' % (where, bt))
                if t.kind == 'alternate':
                    tags = set()
                    for b, _, bt in t.branches:
                        tag = self.alternate_tag(use(bt, where))
                        if tag is None:
                            raise SchemaError('%s: branch %s cannot be an alternate branch'
                                              % (where, b))
                        if tag in tags:
                            raise SchemaError('%s: two branches with tag %s' % (where, tag))
                        tags.add(tag)
                if t.kind == 'struct' or t.kind == 'implicit':
                    names = [m.c for m in self.all_members(t.name)]
                    if len(set(names)) != len(names):
                        raise SchemaError('%s: clashing field names' % where)
            for e in mod.events:
                if e.sender and self.numbering_for(mod) is None:
                    raise SchemaError('%s: events need an event numbering' % mod.path)
                if e.sender and e.name not in self.numbering_for(mod)[2]:
                    raise SchemaError("%s: event '%s' has no number" % (mod.path, e.name))

    def alternate_tag(self, t):
        if t.kind == 'builtin':
            return BUILTINS[t.name][2]
        return {'enum': 'YTYPE_YSTRING', 'struct': 'YTYPE_YDICT', 'flat': 'YTYPE_YDICT',
                'simple': 'YTYPE_YDICT', 'list': 'YTYPE_YLIST'}.get(t.kind)

    def numbering_for(self, mod):
        if mod.numbering:
            return mod.numbering
        found = [m.numbering for m in self.order if m.numbering]
        return found[0] if found else None

    def all_members(self, name):
        """Members of a record including those of its base, base first."""
        t = self.types[name]
        out = []
        if t.base:
            out += self.all_members(t.base)
        return out + t.members

    # ---- C helpers

    def c_type(self, name):
        """The C type of a field holding the type name."""
        t = self.types[name]
        if t.kind == 'builtin':
            return BUILTINS[name][0]
        if t.kind == 'enum':
            return name
        return name + ' *'

    def by_value(self, name):
        t = self.types[name]
        return t.kind in ('builtin', 'enum') and name not in ('str', 'any', 'null')

    def visit_fn(self, name):
        t = self.types[name]
        if t.kind == 'builtin':
            return BUILTINS[name][1]
        return 'visit_type_' + name


# --------------------------------------------------------------------------
# Code emission


HEADER_NOTE = ('/*\n * Generated by scripts/yapi-gen.py from %s.\n'
               ' * Do not edit: change the schema description instead.\n */\n')


def proto(head, params, width=100):
    """head(params...), wrapped under the opening parenthesis when long."""
    one = '%s(%s)' % (head, ', '.join(params))
    if len(one) <= width:
        return one
    lines = []
    cur = head + '('
    pad = ' ' * len(cur)
    for i, p in enumerate(params):
        piece = p + (')' if i == len(params) - 1 else ',')
        if cur.strip() and len(cur) + len(piece) + 1 > width and cur != head + '(':
            lines.append(cur.rstrip())
            cur = pad + piece
        else:
            cur += ('' if cur.endswith('(') else ' ') + piece
    lines.append(cur)
    return '\n'.join(lines)


def decl(ctype, name):
    if ctype.endswith('*'):
        return ctype + name
    return ctype + ' ' + name


class Writer:
    def __init__(self, schema, mod, incdir):
        self.s = schema
        self.m = mod
        self.incdir = incdir
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        rel = os.path.relpath(os.path.abspath(mod.path), root).replace(os.sep, '/')
        self.note = HEADER_NOTE % rel

    def inc(self, what, mod=None):
        mod = mod or self.m
        return '#include "%s%s.h"' % (self.incdir, mod.file(what))

    def include_modules(self):
        """Modules included directly (builtin first)."""
        out = []
        b = self.s.modules.get('builtin')
        if b and not self.m.builtin:
            out.append(b)
        for name in self.m.includes:
            if name != 'builtin':
                out.append(self.s.modules[name])
        return out

    # ---- types header

    def struct_order(self):
        """Records, unions, alternates, implicit records and lists of this
        module, each after what it holds by value."""
        own = [t for t in self.m.types if t.kind not in ('enum',)]
        names = {t.name for t in own}
        done = []
        seen = set()

        def deps(t):
            d = []
            if t.base:
                d.append(t.base)
            if t.kind == 'flat':
                d += [b[2] for b in t.branches]
            if t.kind == 'simple':
                d += [b[2] for b in t.branches]
            if t.kind == 'alternate':
                d += [b[2] for b in t.branches if self.s.types[b[2]].kind in RECORDS]
            return [x for x in d if x in names]

        def visit(t):
            if t.name in seen:
                return
            seen.add(t.name)
            for d in deps(t):
                visit(self.s.types[d])
            done.append(t)
        for t in own:
            visit(t)
        return done

    def emit_enum(self, t, out):
        consts = [enum_const(t.prefix, v) for v in t.values]
        if len(set(consts)) != len(consts):
            raise SchemaError('%s: clashing constants' % t.name)
        if t.defined_in:
            out.append('/* %s is declared in %s. */' % (t.name, t.defined_in))
        else:
            out.append('typedef enum %s : int32_t {' % t.name)
            for i, c in enumerate(consts):
                out.append('    %s = %d,' % (c, i))
            out.append('    %s__MAX = %d,' % (t.prefix, len(consts)))
            out.append('} %s;' % t.name)
        out.append('extern const YEnumLookup %s_lookup;' % t.name)
        out.append('')

    def emit_fields(self, members, out, indent='    '):
        for m in members:
            if m.optional:
                out.append('%sbool has_%s;' % (indent, m.c))
            out.append('%s%s;' % (indent, decl(self.s.c_type(m.type), m.c)))

    def emit_struct(self, t, out):
        s = self.s
        out.append('struct %s {' % t.name)
        if t.kind in ('struct', 'implicit', 'flat'):
            base_members = s.all_members(t.base) if t.base else []
            own = t.members
            if base_members:
                out.append('    /* Members of %s: */' % t.base)
                self.emit_fields(base_members, out)
                if own or t.kind == 'flat':
                    out.append('    /* Own members: */')
            self.emit_fields(own, out)
            if t.kind == 'flat':
                out.append('    union { /* by %s */' % t.discriminator)
                for b, c, bt in t.branches:
                    out.append('        %s %s;' % (bt, c))
                out.append('    } u;')
            elif not base_members and not own:
                out.append('    char yapi_dummy_for_empty_struct;')
        elif t.kind == 'simple':
            out.append('    %s type;' % t.kind_enum)
            out.append('    union { /* by type */')
            for b, c, wt in t.branches:
                out.append('        %s %s;' % (wt, c))
            out.append('    } u;')
        elif t.kind == 'alternate':
            out.append('    YType type;')
            out.append('    union { /* by type */')
            for b, c, bt in t.branches:
                k = s.types[bt].kind
                ctype = bt if k in RECORDS or k == 'enum' else s.c_type(bt)
                out.append('        %s;' % decl(ctype, c))
            out.append('    } u;')
        elif t.kind == 'list':
            out.append('    %s *next;' % t.name)
            out.append('    %s;' % decl(s.c_type(t.element), 'value'))
        out.append('};')
        out.append('')

    def layout_asserts(self, t):
        """Checks that a record holding its base's fields first can be passed
        as the base."""
        s = self.s
        out = []
        if not t.base:
            return out
        for m in s.all_members(t.base):
            for f in ((['has_' + m.c] if m.optional else []) + [m.c]):
                out.append('static_assert(offsetof(%s, %s) ==' % (t.name, f))
                out.append('              offsetof(%s, %s));' % (t.base, f))
        return out

    def types_header(self):
        s, m = self.s, self.m
        guard = 'YAPI_' + ident(m.file('types')).upper() + '_H'
        out = [self.note.rstrip('\n'), '#ifndef ' + guard, '#define ' + guard, '',
               '#include "yvor/osdep.h"', '#include "yapi/util.h"',
               '#include "yapi/ymp/yobject.h"', '#include "yapi/ymp/ynull.h"']
        for t in m.types:
            if t.kind == 'enum' and t.defined_in:
                out.append('#include "%s"' % t.defined_in)
        for im in self.include_modules():
            out.append(self.inc('types', im))
        out.append('')
        if m.numbering:
            ename, prefix, names = m.numbering
            out.append('/* The number of every event; the emitter receives it. */')
            out.append('typedef enum %s : int32_t {' % ename)
            for i, n in enumerate(names):
                out.append('    %s = %d,' % (enum_const(prefix, n), i))
            out.append('    %s__MAX = %d,' % (prefix, len(names)))
            out.append('} %s;' % ename)
            out.append('extern const YEnumLookup %s_lookup;' % ename)
            out.append('')
        for t in m.types:
            if t.kind == 'enum':
                self.emit_enum(t, out)
        structs = self.struct_order()
        for t in structs:
            out.append('typedef struct %s %s;' % (t.name, t.name))
        if structs:
            out.append('')
        for t in structs:
            self.emit_struct(t, out)
        for t in structs:
            if t.kind != 'implicit':
                out.append('void yapi_free_%s(%s *obj);' % (t.name, t.name))
        out += ['', '#endif /* %s */' % guard, '']
        return '\n'.join(out)

    def types_source(self):
        s, m = self.s, self.m
        out = [self.note.rstrip('\n'), '#include "yvor/osdep.h"',
               '#include "yapi/dealloc-visitor.h"', self.inc('types'), self.inc('visit'), '']
        lookups = []
        if m.numbering:
            lookups.append((m.numbering[0], m.numbering[1], m.numbering[2]))
        lookups += [(t.name, t.prefix, t.values) for t in m.types if t.kind == 'enum']
        for name, prefix, values in lookups:
            out.append('static const char *const %s_names[] = {' % name)
            for v in values:
                out.append('    %s,' % json.dumps(v))
            out.append('};')
            out.append('const YEnumLookup %s_lookup = {' % name)
            out.append('    %s_names,' % name)
            out.append('    %s__MAX,' % prefix)
            out.append('};')
            out.append('static_assert(G_N_ELEMENTS(%s_names) ==' % name)
            out.append('              %s__MAX);' % prefix)
            out.append('')
        for t in m.types:
            if t.kind == 'enum' and t.defined_in:
                for i, v in enumerate(t.values):
                    out.append('static_assert(%s == %d);' % (enum_const(t.prefix, v), i))
                out.append('static_assert(%s__MAX == %d);' % (t.prefix, len(t.values)))
                out.append('')
        structs = self.struct_order()
        for t in structs:
            if t.kind in ('struct', 'flat'):
                a = self.layout_asserts(t)
                if a:
                    out += a
                    out.append('')
            out.append('static_assert(std::is_trivially_copyable_v<%s> &&' % t.name)
            out.append('              std::is_standard_layout_v<%s>);' % t.name)
        if structs:
            out.append('')
        for t in structs:
            if t.kind == 'implicit':
                continue
            out += ['void yapi_free_%s(%s *obj)' % (t.name, t.name), '{',
                    '    Visitor *v;', '',
                    '    if (!obj) {', '        return;', '    }',
                    '    v = yapi_dealloc_visitor_new();',
                    '    visit_type_%s(v, nullptr, &obj, nullptr);' % t.name,
                    '    visit_free(v);', '}', '']
        return '\n'.join(out)

    # ---- visit header and source

    def visit_header(self):
        m = self.m
        guard = 'YAPI_' + ident(m.file('visit')).upper() + '_H'
        out = [self.note.rstrip('\n'), '#ifndef ' + guard, '#define ' + guard, '',
               '#include "yapi/visitor.h"', self.inc('types')]
        for im in self.include_modules():
            out.append(self.inc('visit', im))
        out.append('')
        enums = ([m.numbering[0]] if m.numbering else []) + [t.name for t in m.types
                                                              if t.kind == 'enum']
        for e in enums:
            out.append(proto('void visit_type_' + e, ['Visitor *v', 'const char *name',
                                                      e + ' *obj', 'Error **errp']) + ';')
        for t in self.struct_order():
            if t.kind in ('struct', 'implicit', 'flat', 'simple'):
                out.append(proto('void visit_type_%s_members' % t.name,
                                 ['Visitor *v', t.name + ' *obj', 'Error **errp']) + ';')
            if t.kind != 'implicit':
                out.append(proto('void visit_type_' + t.name,
                                 ['Visitor *v', 'const char *name', t.name + ' **obj',
                                  'Error **errp']) + ';')
        out += ['', '#endif /* %s */' % guard, '']
        return '\n'.join(out)

    def visit_member(self, typ, name_expr, lvalue, body, indent):
        """Lines that visit the field lvalue of schema type typ under
        name_expr into err."""
        t = self.s.types[typ]
        if t.kind == 'enum':
            body.append('%svisit_type_%s(v, %s, &%s, &err);' % (indent, typ, name_expr, lvalue))
        else:
            body.append('%s%s(v, %s, &%s, &err);' % (indent, self.s.visit_fn(typ), name_expr,
                                                   lvalue))

    def members_fn(self, t):
        s = self.s
        body = []
        uses_out = False

        def stop(indent='    '):
            nonlocal uses_out
            uses_out = True
            body.extend(['%sif (err) {' % indent, '%s    goto out;' % indent, '%s}' % indent])

        if t.base:
            body.append('    visit_type_%s_members(v, reinterpret_cast<%s *>(obj), &err);'
                        % (t.base, t.base))
            stop()
        if t.kind in ('struct', 'implicit'):
            for m in t.members:
                key = json.dumps(m.key)
                if m.optional:
                    body.append('    if (visit_optional(v, %s, &obj->has_%s)) {' % (key, m.c))
                    self.visit_member(m.type, key, 'obj->' + m.c, body, '        ')
                    stop('        ')
                    body.append('    }')
                else:
                    self.visit_member(m.type, key, 'obj->' + m.c, body, '    ')
                    stop()
        elif t.kind == 'flat':
            disc = [m for m in s.all_members(t.base) if m.key == t.discriminator][0]
            enum = s.types[disc.type]
            body.append('    switch (obj->%s) {' % disc.c)
            for (b, c, bt), v in zip(t.branches, enum.values):
                body.append('    case %s:' % enum_const(enum.prefix, v))
                body.append('        visit_type_%s_members(v, &obj->u.%s, &err);' % (bt, c))
                body.append('        break;')
            body += ['    default:', '        abort();', '    }']
        elif t.kind == 'simple':
            enum = s.types[t.kind_enum]
            body += ['    int type = obj->type;', '',
                     '    visit_type_enum(v, "type", &type, &%s_lookup, &err);' % enum.name,
                     '    obj->type = static_cast<%s>(type);' % enum.name]
            stop()
            body.append('    switch (obj->type) {')
            for (b, c, wt), v in zip(t.branches, enum.values):
                body.append('    case %s:' % enum_const(enum.prefix, v))
                body.append('        visit_type_%s_members(v, &obj->u.%s, &err);' % (wt, c))
                body.append('        break;')
            body += ['    default:', '        abort();', '    }']
        # drop a final "if (err) goto out" that only falls through to the label
        if body[-3:] == ['    if (err) {', '        goto out;', '    }']:
            body = body[:-3]
            uses_out = any('goto out;' in line for line in body)
        out = [proto('void visit_type_%s_members' % t.name,
                     ['Visitor *v', t.name + ' *obj', 'Error **errp']), '{']
        if not body:
            out += ['    /* No members. */', '    (void)v;', '    (void)obj;', '    (void)errp;',
                    '}', '']
            return out
        out += ['    Error *err = nullptr;', ''] + body
        if uses_out:
            out.append('out:')
        out += ['    error_propagate(errp, err);', '}', '']
        return out

    def record_fn(self, t):
        n = t.name
        return [proto('void visit_type_' + n, ['Visitor *v', 'const char *name', n + ' **obj', 'Error **errp']),
                '{',
                '    Error *err = nullptr;',
                '',
                proto('    visit_start_struct', ['v', 'name', 'reinterpret_cast<void **>(obj)',
                                              'sizeof(%s)' % n, '&err']) + ';',
                '    if (err) {', '        goto out;', '    }',
                '    if (!*obj) {', '        goto out_obj;', '    }',
                '    visit_type_%s_members(v, *obj, &err);' % n,
                '    if (!err) {', '        visit_check_struct(v, &err);', '    }',
                'out_obj:',
                '    visit_end_struct(v, reinterpret_cast<void **>(obj));',
                '    if (err && visit_is_input(v)) {',
                '        yapi_free_%s(*obj);' % n,
                '        *obj = nullptr;', '    }',
                'out:',
                '    error_propagate(errp, err);',
                '}', '']

    def list_fn(self, t):
        s = self.s
        n = t.name
        e = s.types[t.element]
        out = [proto('void visit_type_' + n, ['Visitor *v', 'const char *name', n + ' **obj', 'Error **errp']),
               '{',
               '    Error *err = nullptr;',
               '    %s *tail;' % n,
               '    size_t size = sizeof(**obj);',
               '',
               '    visit_start_list(v, name, reinterpret_cast<GenericList **>(obj), size, &err);',
               '    if (err) {', '        goto out;', '    }',
               '    for (tail = *obj; tail;',
               '         tail = reinterpret_cast<%s *>(' % n,
               '             visit_next_list(v, reinterpret_cast<GenericList *>(tail), size))) {']
        if e.kind == 'enum':
            out += ['        int value = tail->value;', '',
                    '        visit_type_enum(v, nullptr, &value, &%s_lookup, &err);' % e.name,
                    '        tail->value = static_cast<%s>(value);' % e.name]
        else:
            out.append('        %s(v, nullptr, &tail->value, &err);' % s.visit_fn(t.element))
        out += ['        if (err) {', '            break;', '        }', '    }',
                '    if (!err) {', '        visit_check_list(v, &err);', '    }',
                '    visit_end_list(v, reinterpret_cast<void **>(obj));',
                '    if (err && visit_is_input(v)) {',
                '        yapi_free_%s(*obj);' % n,
                '        *obj = nullptr;', '    }',
                'out:',
                '    error_propagate(errp, err);',
                '}', '']
        return out

    def enum_fn(self, name):
        return [proto('void visit_type_' + name,
                      ['Visitor *v', 'const char *name', name + ' *obj', 'Error **errp']),
                '{',
                '    int value = *obj;',
                '',
                '    visit_type_enum(v, name, &value, &%s_lookup, errp);' % name,
                '    *obj = static_cast<%s>(value);' % name,
                '}', '']

    def alternate_fn(self, t):
        s = self.s
        n = t.name
        out = [proto('void visit_type_' + n, ['Visitor *v', 'const char *name', n + ' **obj', 'Error **errp']),
               '{',
               '    Error *err = nullptr;',
               '',
               '    visit_start_alternate(v, name, reinterpret_cast<GenericAlternate **>(obj),',
               '                          sizeof(**obj), &err);',
               '    if (err) {', '        goto out;', '    }',
               '    if (!*obj) {', '        goto out_obj;', '    }',
               '    switch ((*obj)->type) {']
        for b, c, bt in t.branches:
            bk = s.types[bt]
            tag = s.alternate_tag(bk)
            out.append('    case %s:' % tag)
            if bk.kind in RECORDS:
                out += ['        visit_start_struct(v, name, nullptr, 0, &err);',
                        '        if (err) {', '            break;', '        }',
                        '        visit_type_%s_members(v, &(*obj)->u.%s, &err);' % (bt, c),
                        '        if (!err) {', '            visit_check_struct(v, &err);',
                        '        }',
                        '        visit_end_struct(v, nullptr);']
            elif bk.kind == 'enum':
                out += ['        {',
                        '            int value = (*obj)->u.%s;' % c, '',
                        '            visit_type_enum(v, name, &value, &%s_lookup, &err);' % bt,
                        '            (*obj)->u.%s = static_cast<%s>(value);' % (c, bt),
                        '        }']
            else:
                out.append('        %s(v, name, &(*obj)->u.%s, &err);' % (s.visit_fn(bt), c))
            out.append('        break;')
        out += ['    case YTYPE_NONE:', '        abort();',
                '    default:',
                '        error_setg(&err, "Invalid parameter type for \'%s\', expected: %s",',
                '                   name ? name : "null", %s);' % json.dumps(n),
                '    }',
                'out_obj:',
                '    visit_end_alternate(v, reinterpret_cast<void **>(obj));',
                '    if (err && visit_is_input(v)) {',
                '        yapi_free_%s(*obj);' % n,
                '        *obj = nullptr;', '    }',
                'out:',
                '    error_propagate(errp, err);',
                '}', '']
        return out

    def visit_source(self):
        m = self.m
        out = [self.note.rstrip('\n'), '#include "yvor/osdep.h"', '#include "yvor/error.h"',
               self.inc('visit'), '']
        if m.numbering:
            out += self.enum_fn(m.numbering[0])
        for t in m.types:
            if t.kind == 'enum':
                out += self.enum_fn(t.name)
        for t in self.struct_order():
            if t.kind in ('struct', 'implicit', 'flat', 'simple'):
                out += self.members_fn(t)
            if t.kind in ('struct', 'flat', 'simple'):
                out += self.record_fn(t)
            elif t.kind == 'list':
                out += self.list_fn(t)
            elif t.kind == 'alternate':
                out += self.alternate_fn(t)
        return '\n'.join(out)

    # ---- events

    def sender_params(self, e):
        s = self.s
        params = []
        for mem in s.types[e.payload].members:
            if mem.optional:
                params.append('bool has_' + mem.c)
            ctype = 'const char *' if mem.type == 'str' else s.c_type(mem.type)
            params.append(decl(ctype, mem.c))
        params.append('Error **errp')
        return params

    def sender_proto(self, e):
        return proto('void yapi_event_send_' + e.name.lower(), self.sender_params(e))

    def events_header(self):
        m = self.m
        guard = 'YAPI_' + ident(m.file('events')).upper() + '_H'
        out = [self.note.rstrip('\n'), '#ifndef ' + guard, '#define ' + guard, '',
               '#include "yvor/error.h"', self.inc('types'), '']
        for e in m.senders:
            out.append(self.sender_proto(e) + ';')
        out += ['', '#endif /* %s */' % guard, '']
        return '\n'.join(out)

    def events_source(self):
        s, m = self.s, self.m
        ename, prefix, _ = s.numbering_for(m)
        out = [self.note.rstrip('\n'), '#include "yvor/osdep.h"', '#include "yvor/error.h"',
               '#include "yapi/ymp-event.h"', '#include "yapi/yobject-output-visitor.h"',
               self.inc('events'), self.inc('visit'), '']
        locals_ = {'emit', 'err', 'data', 'ov', 'envelope', 'arg', 'errp'}
        for e in m.senders:
            payload = s.types[e.payload]
            for mem in payload.members:
                if mem.c in locals_ or 'has_' + mem.c in locals_:
                    raise SchemaError("event %s: member '%s' clashes with a local" % (e.name, mem.c))
            out += [self.sender_proto(e), '{',
                    '    YMPEventFuncEmit emit = ymp_event_get_func_emit();',
                    '    Error *err = nullptr;',
                    '    YObject *data = nullptr;',
                    '    YDict *envelope;',
                    '    Visitor *ov;',
                    '',
                    '    if (!emit) {', '        return;', '    }',
                    '    envelope = ymp_event_build_dict(%s);' % json.dumps(e.name),
                    '']
            if payload.members:
                out.append('    %s arg = {' % e.payload)
                for mem in payload.members:
                    if mem.optional:
                        out.append('        .has_%s = has_%s,' % (mem.c, mem.c))
                    val = ('const_cast<char *>(%s)' % mem.c) if mem.type == 'str' else mem.c
                    out.append('        .%s = %s,' % (mem.c, val))
                out.append('    };')
            else:
                out.append('    %s arg = {};' % e.payload)
            out += ['',
                    '    ov = yobject_output_visitor_new(&data);',
                    '    visit_start_struct(ov, %s, nullptr, 0, &err);' % json.dumps(e.name),
                    '    if (!err) {',
                    '        visit_type_%s_members(ov, &arg, &err);' % e.payload,
                    '        if (!err) {', '            visit_check_struct(ov, &err);',
                    '        }',
                    '        visit_end_struct(ov, nullptr);',
                    '    }',
                    '    if (!err) {',
                    '        visit_complete(ov, &data);',
                    '        ydict_put_obj(envelope, "data", data);',
                    '        emit(%s, envelope, &err);' % enum_const(prefix, e.name),
                    '    }',
                    '    visit_free(ov);',
                    '    error_propagate(errp, err);',
                    '    yobject_decref(envelope);',
                    '}', '']
        return '\n'.join(out)

    # ---- introspection

    def introspect_header(self):
        s, m = self.s, self.m
        guard = 'YAPI_' + ident(m.file('introspect')).upper() + '_H'
        ns = 'yapi_introspect_' + ident(m.name)
        out = [self.note.rstrip('\n'),
               '/* Every type generated for the module, by kind, referring to the',
               ' * generated symbols; for the schema checks of the tests. */',
               '#ifndef ' + guard, '#define ' + guard, '',
               '#include "yapi/yapi-introspect.h"', self.inc('visit')]
        if m.senders:
            out.append(self.inc('events'))
        out += ['', 'namespace %s {' % ns, '']

        def fn(name):
            return 'reinterpret_cast<YapiIntrospectFunc>(&%s)' % name

        def table(var, rows):
            out.append('inline const YapiIntrospectType %s[] = {' % var)
            for r in rows:
                out.append('    ' + r + ',')
            if not rows:
                out.append('    {nullptr, 0, nullptr, nullptr, nullptr},')
            out.append('};')
            out.append('inline constexpr size_t n_%s = %d;' % (var, len(rows)))
            out.append('')

        structs = self.struct_order()
        ordered = [t for t in m.types if t in structs]

        def row(t, members=True, visit=True, free=True):
            return '{%s, sizeof(%s), %s, %s, %s}' % (
                json.dumps(t.name), t.name,
                fn('visit_type_%s_members' % t.name) if members else 'nullptr',
                fn('visit_type_%s' % t.name) if visit else 'nullptr',
                fn('yapi_free_%s' % t.name) if free else 'nullptr')
        table('records', [row(t) for t in ordered if t.kind == 'struct'])
        table('implicit_records', [row(t, visit=False, free=False)
                                   for t in ordered if t.kind == 'implicit'])
        table('unions', [row(t) for t in ordered if t.kind in ('flat', 'simple')])
        table('alternates', [row(t, members=False) for t in ordered if t.kind == 'alternate'])
        table('lists', [row(t, members=False) for t in ordered if t.kind == 'list'])
        enums = [t for t in m.types if t.kind == 'enum']
        out.append('inline const YapiIntrospectEnum enumerations[] = {')
        for t in enums:
            out.append('    {%s, &%s_lookup, %s__MAX, %s},' % (
                json.dumps(t.name), t.name, t.prefix, fn('visit_type_' + t.name)))
        if not enums:
            out.append('    {nullptr, nullptr, 0, nullptr},')
        out.append('};')
        out.append('inline constexpr size_t n_enumerations = %d;' % len(enums))
        out.append('')
        out.append('inline const YapiIntrospectEvent senders[] = {')
        if m.senders:
            _, prefix, _ = s.numbering_for(m)
            for e in m.senders:
                out.append('    {%s, %s, %s},' % (json.dumps(e.name), enum_const(prefix, e.name),
                                                  fn('yapi_event_send_' + e.name.lower())))
        else:
            out.append('    {nullptr, 0, nullptr},')
        out.append('};')
        out.append('inline constexpr size_t n_senders = %d;' % len(m.senders))
        out += ['', '} /* namespace %s */' % ns, '', '#endif /* %s */' % guard, '']
        return '\n'.join(out)

    # ---- files

    def outputs(self):
        m = self.m
        files = [(m.file('types') + '.h', self.types_header),
                 (m.file('types') + '.cc', self.types_source),
                 (m.file('visit') + '.h', self.visit_header),
                 (m.file('visit') + '.cc', self.visit_source),
                 (m.file('introspect') + '.h', self.introspect_header)]
        if m.senders:
            files += [(m.file('events') + '.h', self.events_header),
                      (m.file('events') + '.cc', self.events_source)]
        return files


INTROSPECT_COMMON = '''/*
 * Generated by scripts/yapi-gen.py. Do not edit.
 * The row types of the yapi-introspect-<module>.h tables.
 */
#ifndef YAPI_YAPI_INTROSPECT_H
#define YAPI_YAPI_INTROSPECT_H

#include "yapi/util.h"

typedef void (*YapiIntrospectFunc)(void);

struct YapiIntrospectType {
    const char *name;
    size_t size;                   /* of the structure (one cell for a list) */
    YapiIntrospectFunc members;    /* visit_type_<T>_members or null */
    YapiIntrospectFunc visit;      /* visit_type_<T> or null */
    YapiIntrospectFunc free;       /* yapi_free_<T> or null */
};

struct YapiIntrospectEnum {
    const char *name;
    const YEnumLookup *lookup;
    int max;                       /* <PREFIX>__MAX */
    YapiIntrospectFunc visit;
};

struct YapiIntrospectEvent {
    const char *name;
    int number;
    YapiIntrospectFunc send;
};

#endif /* YAPI_YAPI_INTROSPECT_H */
'''


def write_file(path, text):
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description='Generate schema code.')
    ap.add_argument('schemas', nargs='+')
    ap.add_argument('-o', '--output-dir', default='.', help='where headers go')
    ap.add_argument('--source-dir', help='where sources go (default: with the headers)')
    ap.add_argument('--generate', action='append', default=[])
    ap.add_argument('--list-outputs', action='store_true')
    ap.add_argument('--no-common', action='store_true',
                    help='do not write yapi-introspect.h')
    args = ap.parse_args()

    schema = Schema()
    try:
        for path in args.schemas:
            schema.load(path)
        schema.check()
        mods = [schema.modules[n] for n in args.generate] if args.generate else schema.order
        files = []
        for mod in mods:
            w = Writer(schema, mod, 'yapi/')
            files += w.outputs()
        if not args.no_common:
            files.append(('yapi-introspect.h', lambda: INTROSPECT_COMMON))
        srcdir = args.source_dir or args.output_dir

        def where(name):
            return os.path.join(srcdir if name.endswith('.cc') else args.output_dir, name)
        if args.list_outputs:
            for name, _ in files:
                print(where(name))
            return 0
        os.makedirs(args.output_dir, exist_ok=True)
        os.makedirs(srcdir, exist_ok=True)
        for name, make in files:
            write_file(where(name), make())
    except (SchemaError, KeyError) as e:
        print('yapi-gen: %s' % e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
