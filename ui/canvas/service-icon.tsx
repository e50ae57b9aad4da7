import {
  Database,
  HardDrive,
  Layers,
  MonitorSmartphone,
  Server,
  type LucideIcon,
} from "lucide-react";

const ICONS: Record<string, LucideIcon> = {
  frontend: MonitorSmartphone,
  backend: Server,
  storage: HardDrive,
  db: Database,
};

export function serviceIcon(serviceId: string): LucideIcon {
  return ICONS[serviceId] ?? Layers;
}
