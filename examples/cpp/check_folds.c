/* The same checks as check_folds.cpp through the C library: validate a
 * schema, a sample relation table and a fold set read from files, check the
 * folds against the relations, print the three fingerprints.
 *
 *   check_folds_c schema.json relations.json folds.json
 *
 * Exit status: 0 when every check passes, 1 when a document breaks a rule
 * (the error descriptor JSON on stderr), 2 when a file cannot be read or
 * memory runs out. */
#include <stdio.h>
#include <stdlib.h>

#include <nomvik_data.h>

typedef struct {
  char* data;
  size_t length;
} text;

static int read_file(const char* path, text* out) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  size_t cap = 4096, len = 0;
  char* buf = malloc(cap);
  while (buf != NULL) {
    len += fread(buf + len, 1, cap - len, f);
    if (len < cap) break;
    char* bigger = realloc(buf, cap * 2);
    if (bigger == NULL) {
      free(buf);
      buf = NULL;
      break;
    }
    buf = bigger;
    cap *= 2;
  }
  int failed = ferror(f);
  fclose(f);
  if (buf == NULL || failed) {
    free(buf);
    return 0;
  }
  out->data = buf;
  out->length = len;
  return 1;
}

/* Prints the text of a successful result after a label and frees it; on
 * failure prints the descriptor to stderr. Returns the exit status so far. */
static int take(nomvikdata_result* r, const char* label) {
  if (r == NULL) {
    fputs("out of memory\n", stderr);
    return 2;
  }
  size_t length = 0;
  const char* body = nomvikdata_result_text(r, &length);
  int status = 0;
  if (nomvikdata_result_ok(r)) {
    if (label != NULL) printf("%s %.*s\n", label, (int)length, body);
  } else {
    fprintf(stderr, "error: %s: %.*s\n", nomvikdata_result_error_code(r), (int)length, body);
    status = 1;
  }
  nomvikdata_result_free(r);
  return status;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fputs("usage: check_folds_c SCHEMA RELATIONS FOLDS\n", stderr);
    return 2;
  }
  text docs[3] = {{NULL, 0}, {NULL, 0}, {NULL, 0}};
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (!read_file(argv[i + 1], &docs[i])) {
      fprintf(stderr, "cannot read %s\n", argv[i + 1]);
      status = 2;
      goto done;
    }
  }
  const text* schema = &docs[0];
  const text* relations = &docs[1];
  const text* folds = &docs[2];
  printf("nomvik_data %s\n", nomvikdata_version());

  if ((status = take(nomvikdata_validate_dataset_schema_json(schema->data, schema->length), NULL))) goto done;
  if ((status = take(nomvikdata_validate_sample_relation_table_json(relations->data, relations->length), NULL)))
    goto done;
  if ((status = take(nomvikdata_validate_fold_set_json(folds->data, folds->length), NULL))) goto done;
  puts("documents valid");

  if ((status = take(nomvikdata_validate_fold_set_against_sample_relations_json(folds->data, folds->length,
                                                                               relations->data, relations->length),
                     NULL)))
    goto done;
  puts("folds keep groups and origins apart");

  if ((status = take(nomvikdata_dataset_schema_fingerprint_json(schema->data, schema->length), "schema"))) goto done;
  if ((status = take(nomvikdata_sample_relation_table_fingerprint_json(relations->data, relations->length),
                     "relations")))
    goto done;
  status = take(nomvikdata_fold_set_fingerprint_json(folds->data, folds->length), "folds");

done:
  for (int i = 0; i < 3; ++i) free(docs[i].data);
  return status;
}
