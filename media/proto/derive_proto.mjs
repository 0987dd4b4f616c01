// Writes .proto definitions for the signalling messages from the field lists
// that @livekit/protocol's generated JavaScript carries at run time, so the
// server's protobuf classes always match the client package we pin.
//
// Usage: node derive_proto.mjs OUT_DIR ROOT_TYPE...
// Only the types reachable from the roots are written, one file per package
// (livekit.proto, livekit_agent.proto, ...); google.protobuf types are imported.
import { createRequire } from 'node:module';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const require = createRequire(join(process.cwd(), 'package.json'));
const protocol = require('@livekit/protocol');
const { proto3 } = require('@bufbuild/protobuf');

const [outDir, ...roots] = process.argv.slice(2);
if (!outDir || roots.length === 0) {
  console.error('usage: derive_proto.mjs OUT_DIR ROOT_TYPE...');
  process.exit(2);
}

// protobuf-es ScalarType numbers to proto names.
const scalarNames = {
  1: 'double', 2: 'float', 3: 'int64', 4: 'uint64', 5: 'int32', 6: 'fixed64', 7: 'fixed32',
  8: 'bool', 9: 'string', 12: 'bytes', 13: 'uint32', 15: 'sfixed32', 16: 'sfixed64',
  17: 'sint32', 18: 'sint64',
};
const wellKnownFiles = {
  'google.protobuf.Timestamp': 'google/protobuf/timestamp.proto',
  'google.protobuf.Duration': 'google/protobuf/duration.proto',
  'google.protobuf.Any': 'google/protobuf/any.proto',
  'google.protobuf.Empty': 'google/protobuf/empty.proto',
  'google.protobuf.Struct': 'google/protobuf/struct.proto',
};

const messages = new Map(); // typeName -> message type
const enums = new Map(); // typeName -> enum type

function enumType(t) {
  return t.values ? t : proto3.getEnumType(t);
}

function collect(type) {
  if (messages.has(type.typeName)) return;
  messages.set(type.typeName, type);
  if (type.typeName.startsWith('google.protobuf.')) return;
  for (const field of type.fields.list()) {
    const value = field.kind === 'map' ? field.V : field;
    if (value.kind === 'message') collect(value.T);
    if (value.kind === 'enum') {
      const e = enumType(value.T);
      enums.set(e.typeName, e);
    }
  }
}

for (const name of roots) {
  const type = protocol[name];
  if (!type || !type.fields) {
    console.error(`derive_proto: ${name} is not a message type of @livekit/protocol`);
    process.exit(1);
  }
  collect(type);
}

// The package is the dotted prefix of lower-case segments; the rest nests.
function split(typeName) {
  const parts = typeName.split('.');
  let i = 0;
  while (i < parts.length - 1 && parts[i][0] === parts[i][0].toLowerCase()) i++;
  return { pkg: parts.slice(0, i).join('.'), path: parts.slice(i) };
}

function fieldType(value) {
  if (value.kind === 'scalar') return scalarNames[value.T];
  if (value.kind === 'enum') return '.' + enumType(value.T).typeName;
  return '.' + value.T.typeName;
}

// Builds a tree per package: each node holds nested messages and enums.
const packages = new Map();
function node(pkg, path) {
  if (!packages.has(pkg)) packages.set(pkg, { children: new Map(), imports: new Set() });
  let n = packages.get(pkg);
  for (const segment of path) {
    if (!n.children.has(segment)) n.children.set(segment, { children: new Map() });
    n = n.children.get(segment);
  }
  return n;
}
for (const [typeName, type] of messages) {
  if (typeName.startsWith('google.protobuf.')) continue;
  const { pkg, path } = split(typeName);
  node(pkg, path).message = type;
}
for (const [typeName, type] of enums) {
  const { pkg, path } = split(typeName);
  node(pkg, path).enum = type;
}

function fileFor(pkg) {
  return pkg.replace(/\./g, '_') + '.proto';
}

function renderEnum(name, e, indent) {
  const lines = [`${indent}enum ${name} {`];
  for (const v of e.values) lines.push(`${indent}  ${v.name} = ${v.no};`);
  lines.push(`${indent}}`);
  return lines;
}

function renderMessage(name, n, indent, pkg) {
  const lines = [`${indent}message ${name} {`];
  const inner = indent + '  ';
  for (const [childName, child] of n.children) {
    if (child.enum) lines.push(...renderEnum(childName, child.enum, inner));
    if (child.message || child.children.size) lines.push(...renderMessage(childName, child, inner, pkg));
  }
  if (n.message) {
    const fields = n.message.fields.list();
    const oneofs = new Map();
    const line = (field) => {
      const wireName = field.name;
      if (field.kind === 'map') {
        return `map<${scalarNames[field.K]}, ${fieldType(field.V)}> ${wireName} = ${field.no};`;
      }
      const label = field.repeated ? 'repeated ' : field.opt ? 'optional ' : '';
      return `${label}${fieldType(field)} ${wireName} = ${field.no};`;
    };
    for (const field of fields) {
      noteImport(field.kind === 'map' ? field.V : field, pkg);
      if (field.oneof) {
        if (!oneofs.has(field.oneof.name)) {
          oneofs.set(field.oneof.name, []);
          lines.push(`${inner}oneof ${field.oneof.name} {`);
          for (const member of field.oneof.fields) lines.push(`${inner}  ${line(member)}`);
          lines.push(`${inner}}`);
        }
        continue;
      }
      lines.push(`${inner}${line(field)}`);
    }
  }
  // A parent that no root reaches but that holds a reached nested type stays an
  // empty message, so the nested names keep their paths.
  lines.push(`${indent}}`);
  return lines;
}

function noteImport(value, pkg) {
  if (value.kind === 'scalar') return;
  const typeName = value.kind === 'enum' ? enumType(value.T).typeName : value.T.typeName;
  const imports = packages.get(pkg).imports;
  if (wellKnownFiles[typeName]) {
    imports.add(wellKnownFiles[typeName]);
    return;
  }
  if (typeName.startsWith('google.protobuf.')) {
    throw new Error(`derive_proto: no import known for ${typeName}`);
  }
  const other = split(typeName).pkg;
  if (other !== pkg) imports.add(fileFor(other));
}

mkdirSync(outDir, { recursive: true });
for (const [pkg, tree] of packages) {
  const body = [];
  for (const [name, child] of tree.children) {
    if (child.enum) body.push(...renderEnum(name, child.enum, ''));
    if (child.message || child.children.size) body.push(...renderMessage(name, child, '', pkg));
  }
  const header = [
    '// Generated from @livekit/protocol by derive_proto.mjs; do not edit.',
    'syntax = "proto3";',
    `package ${pkg};`,
    ...[...tree.imports].sort().map((file) => `import "${file}";`),
    '',
  ];
  writeFileSync(join(outDir, fileFor(pkg)), header.concat(body).join('\n') + '\n');
}
