// The service sheet's form as plain data: its initial and filled states, the command-row edits
// and the checks made before anything is sent. No React here, so the rules are tested alone.

import type { Service } from "@/client";

export const SERVICE_NAME_MAX_LENGTH = 64;
export const SERVICE_DESCRIPTION_MAX_LENGTH = 320;

export interface ServiceForm {
  name: string;
  description: string;
  directory: string;
  /** Never empty: the editor always shows at least one row. */
  commands: string[];
  port: string;
}

export function emptyServiceForm(): ServiceForm {
  return { name: "", description: "", directory: "", commands: [""], port: "" };
}

/** The form filled from a stored service; the port is shown as the text it was typed as. */
export function formFromService(service: Service): ServiceForm {
  return {
    name: service.displayName,
    description: service.description ?? "",
    directory: service.directory ?? "",
    commands: service.commands.length > 0 ? [...service.commands] : [""],
    port: service.port === undefined ? "" : String(service.port),
  };
}

export function addCommandRow(rows: readonly string[]): string[] {
  return [...rows, ""];
}

/** Removes one row; the only row is emptied instead, so the editor never has none. */
export function removeCommandRow(rows: readonly string[], index: number): string[] {
  const next = rows.filter((_, i) => i !== index);
  return next.length > 0 ? next : [""];
}

export function setCommandRow(rows: readonly string[], index: number, text: string): string[] {
  return rows.map((row, i) => (i === index ? text : row));
}

export interface ServiceFormValues {
  name: string;
  description: string;
  directory: string;
  commands: string[];
  port: string;
}

export type ServiceFormCheck = { error: string } | { values: ServiceFormValues };

/** The trimmed values to send, or the first message that stops the submission. */
export function checkServiceForm(form: ServiceForm, projectId: string): ServiceFormCheck {
  if (projectId.trim() === "") return { error: "Select a project before adding services." };
  const name = form.name.trim();
  if (name === "") return { error: "Service name is required." };
  const commands = form.commands.map((row) => row.trim()).filter((row) => row !== "");
  if (commands.length === 0) return { error: "Add at least one command to run the service." };
  return {
    values: {
      name,
      description: form.description.trim(),
      directory: form.directory.trim(),
      commands,
      port: form.port.trim(),
    },
  };
}
