// A protocol client that reads the vault.
#pragma once
  #  include "storage/vault.h"
