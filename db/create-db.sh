#!/usr/bin/env bash
# Creates a demo installation database (Firebird 3, SQL dialect 1, WIN1251) with the
# schema of schema.sql, the operator "SYSTEM" and the given settings.
#
# Usage: db/create-db.sh [options] DATABASE
#   DATABASE             "host:/path/file.fdb" (through the server, e.g. 127.0.0.1:/srv/apb.fdb)
#                        or a bare path (embedded engine, no server needed)
#   --comp NAME          setting ANTIPASSBACK/TorvaneComp
#   --port PORT          setting ANTIPASSBACK/TorvanePort
#   --setting S K V      any other setting (section, key, value)
#   --without-start-app  leave out XSTART_APP (a database whose login procedure is missing)
#   --replace            drop an existing database of that name first (server or embedded)
#
# Secrets come from the environment only, never from the command line:
#   ISC_USER, ISC_PASSWORD      the database account that creates and owns the database
#                               (SYSDBA and its password for a server; any name embedded)
#   APB_OPERATOR_PASSWORD       the password of operator "SYSTEM" (no operator when unset)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
comp="" port="" replace=0 withoutStart=0
settings=()
usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --comp) comp="${2?--comp needs a value}"; shift 2 ;;
    --port) port="${2?--port needs a value}"; shift 2 ;;
    --setting) settings+=("${2?}" "${3?}" "${4?--setting needs section, key and value}"); shift 4 ;;
    --without-start-app) withoutStart=1; shift ;;
    --replace) replace=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "create-db.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { usage >&2; exit 2; }
database="$1"

ISQL="$(command -v isql-fb || command -v isql || true)"
[ -n "$ISQL" ] || { echo "create-db.sh: isql-fb not found (package firebird3.0-utils)" >&2; exit 1; }
export ISC_USER="${ISC_USER:-SYSDBA}"
export ISC_PASSWORD="${ISC_PASSWORD:-}"

# A text as an SQL string literal: single quotes doubled.
sql_quote() { printf "'%s'" "${1//\'/\'\'}"; }

if [ "$replace" = 1 ]; then
  printf 'SET SQL DIALECT 1;\nCONNECT %s;\nDROP DATABASE;\n' "$(sql_quote "$database")" |
    "$ISQL" -q >/dev/null 2>&1 || true
fi

{
  printf 'SET SQL DIALECT 1;\n'
  printf 'CREATE DATABASE %s PAGE_SIZE 4096 DEFAULT CHARACTER SET WIN1251;\n' "$(sql_quote "$database")"
  if [ "$withoutStart" = 1 ]; then
    # Everything but the login procedure: cut its CREATE PROCEDURE block.
    awk '/^CREATE PROCEDURE XSTART_APP /{skip=1} skip&&/END\^$/{skip=0; next} !skip' "$here/schema.sql"
  else
    cat "$here/schema.sql"
  fi
  if [ -n "${APB_OPERATOR_PASSWORD+set}" ]; then
    printf "INSERT INTO OPERATORS (OP_ID, OP_LOGIN, OP_PASSWORD, OP_NICKNAME, OP_RIGHT, OP_GRADE) VALUES (GEN_ID(GEN_OPERATORS, 1), 'SYSTEM', %s, 'System administrator', 255, 0);\n" \
      "$(sql_quote "$APB_OPERATOR_PASSWORD")"
  fi
  if [ -n "$comp" ]; then
    printf "INSERT INTO INIDATA (ID_SECTION, ID_KEY, ID_STRING) VALUES ('ANTIPASSBACK', 'TorvaneComp', %s);\n" "$(sql_quote "$comp")"
  fi
  if [ -n "$port" ]; then
    printf "INSERT INTO INIDATA (ID_SECTION, ID_KEY, ID_STRING) VALUES ('ANTIPASSBACK', 'TorvanePort', %s);\n" "$(sql_quote "$port")"
  fi
  i=0
  while [ $i -lt ${#settings[@]} ]; do
    printf "INSERT INTO INIDATA (ID_SECTION, ID_KEY, ID_STRING) VALUES (%s, %s, %s);\n" \
      "$(sql_quote "${settings[$i]}")" "$(sql_quote "${settings[$((i+1))]}")" "$(sql_quote "${settings[$((i+2))]}")"
    i=$((i+3))
  done
  printf 'COMMIT;\n'
} | "$ISQL" -q -b -ch WIN1251 -sqldialect 1
